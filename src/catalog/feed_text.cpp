#include "catalog/feed_text.h"

namespace shelfd {

int32_t next_code_point(std::string_view text, size_t* pos) {
    size_t i = *pos;
    unsigned char c = static_cast<unsigned char>(text[i]);
    *pos = i + 1;
    if (c < 0x80) return c;
    int extra;
    uint32_t cp;
    uint32_t least;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1, cp = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2, cp = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3, cp = c & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - i - 1 < static_cast<size_t>(extra)) return -1;
    for (int k = 1; k <= extra; k++) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *pos = i + 1 + extra;
    return static_cast<int32_t>(cp);
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr uint32_t replacement_character = 0xFFFD;

void append_xml_text(std::string& out, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        int32_t cp = next_code_point(text, &pos);
        switch (cp) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        default: break;
        }
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
        if (!allowed) {
            append_utf8(out, replacement_character);
        } else {
            out.append(text.data() + start, pos - start);
        }
    }
}

void append_json_text(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        int32_t cp = next_code_point(text, &pos);
        if (cp < 0) {
            append_utf8(out, replacement_character);
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\u00";
            out += hex[cp >> 4];
            out += hex[cp & 0xF];
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Valid JSON, but not valid JavaScript source before ES2019.
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text.data() + start, pos - start);
        }
    }
}

static bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void append_url_segment(std::string& out, std::string_view segment) {
    static const char hex[] = "0123456789ABCDEF";
    for (char byte : segment) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (unreserved(c)) {
            out += byte;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

void append_url_path(std::string& out, std::string_view path) {
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        append_url_segment(out, path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return;
        out += '/';
        start = slash + 1;
    }
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
                   hex_value(value[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

static uint32_t fold_code_point(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    // Latin-1 capitals (but the multiplication sign).
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
    // Latin Extended-A: capital and small letters alternate.
    if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;
    if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
    if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) return cp + 1;
    // Greek and Cyrillic capitals.
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    return cp;
}

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        int32_t cp = next_code_point(text, &pos);
        append_utf8(out, cp < 0 ? replacement_character : fold_code_point(static_cast<uint32_t>(cp)));
    }
    return out;
}

}  // namespace shelfd
