#include "content/xml_reader.h"

namespace shelfd {

namespace {

// Appends code point c (a valid scalar value) as UTF-8.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr uint32_t replacement_character = 0xFFFD;

// Length of the valid UTF-8 sequence at s[at] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// are not).
size_t utf8_sequence(std::string_view s, size_t at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - at < length) return 0;
    unsigned char second = static_cast<unsigned char>(s[at + 1]);
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; i++)
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
    return length;
}

// True when all of s is valid UTF-8.
bool valid_utf8(std::string_view s) {
    for (size_t at = 0; at < s.size();) {
        if (static_cast<unsigned char>(s[at]) < 0x80) {
            at++;
            continue;
        }
        size_t length = utf8_sequence(s, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// The document as valid UTF-8: invalid sequences become U+FFFD.
void repair_utf8(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t at = 0; at < in.size();) {
        size_t length = utf8_sequence(in, at);
        if (length == 0) {
            append_utf8(out, replacement_character);
            at++;
        } else {
            out.append(in.data() + at, length);
            at += length;
        }
    }
}

void latin1_to_utf8(std::string_view in, std::string& out) {
    out.clear();
    for (unsigned char c : in) append_utf8(out, c);
}

// UTF-16 after its byte order mark. False on a lone surrogate or an odd
// byte at the end.
bool utf16_to_utf8(std::string_view in, bool big_endian, std::string& out) {
    out.clear();
    if (in.size() % 2 != 0) return false;
    auto unit = [&](size_t at) {
        unsigned a = static_cast<unsigned char>(in[at]), b = static_cast<unsigned char>(in[at + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    for (size_t at = 0; at < in.size(); at += 2) {
        uint32_t c = unit(at);
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (in.size() - at < 4) return false;
            uint32_t low = unit(at + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        append_utf8(out, c);
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A character allowed in a document: the XML 1.0 Char production.
bool xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

struct binding {
    std::string prefix;
    std::string uri;
};

struct raw_attribute {
    std::string_view name;
    std::string value;
};

struct parser {
    std::string_view s;
    size_t at = 0;
    xml_document& doc;
    std::vector<binding> bindings;
    // Per open element: its index, its qualified name, the bindings in scope before it.
    struct open_element {
        uint32_t index;
        std::string_view name;
        size_t bindings_before;
    };
    std::vector<open_element> open;
    std::vector<raw_attribute> raw;

    bool done() const { return at >= s.size(); }
    bool starts(std::string_view token) const { return s.substr(at, token.size()) == token; }
    void skip_space() {
        while (at < s.size() && is_space(s[at])) at++;
    }

    // A name (no check of its colons) or an empty view.
    std::string_view name() {
        size_t start = at;
        if (at < s.size() && name_start(static_cast<unsigned char>(s[at]))) {
            at++;
            while (at < s.size() && name_char(static_cast<unsigned char>(s[at]))) at++;
        }
        return s.substr(start, at - start);
    }

    // A reference after its "&": appends its character to out.
    xml_status reference(std::string& out) {
        size_t end = s.find(';', at);
        if (end == std::string_view::npos || end - at > 12) return xml_status::not_well_formed;
        std::string_view ref = s.substr(at, end - at);
        at = end + 1;
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() >= 2 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            size_t i = hex ? 2 : 1;
            if (i == ref.size()) return xml_status::not_well_formed;
            uint32_t value = 0;
            for (; i < ref.size(); i++) {
                char c = ref[i];
                uint32_t digit;
                if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
                else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
                else return xml_status::not_well_formed;
                value = value * (hex ? 16 : 10) + digit;
                if (value > 0x10FFFF) return xml_status::not_well_formed;
            }
            if (!xml_char(value)) return xml_status::not_well_formed;
            append_utf8(out, value);
        } else {
            return xml_status::not_well_formed;  // no entity is declared, so none can be named
        }
        return xml_status::ok;
    }

    // Checks the characters of [from, to): only XML characters. The input
    // is valid UTF-8 here, so only the ASCII controls and U+FFFE, U+FFFF can
    // be wrong.
    bool chars_ok(size_t from, size_t to) const {
        for (size_t i = from; i < to; i++) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            if (c == 0xEF && i + 2 < to && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                static_cast<unsigned char>(s[i + 2]) >= 0xBE)
                return false;
        }
        return true;
    }

    // Appends [from, to) to out with line ends as "\n".
    static void append_lines(std::string& out, std::string_view part) {
        for (size_t i = 0; i < part.size(); i++) {
            if (part[i] == '\r') {
                out += '\n';
                if (i + 1 < part.size() && part[i + 1] == '\n') i++;
            } else {
                out += part[i];
            }
        }
    }

    xml_status comment() {  // after "<!--"
        size_t end = s.find("--", at);
        if (end == std::string_view::npos) return xml_status::not_well_formed;
        if (end + 2 >= s.size() || s[end + 2] != '>') return xml_status::not_well_formed;  // "--" inside
        if (!chars_ok(at, end)) return xml_status::not_well_formed;
        at = end + 3;
        return xml_status::ok;
    }

    xml_status processing_instruction() {  // after "<?"
        std::string_view target = name();
        if (target.empty() || target.find(':') != std::string_view::npos) return xml_status::not_well_formed;
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
            return xml_status::not_well_formed;  // a declaration not at the start
        if (!starts("?>") && (done() || !is_space(s[at]))) return xml_status::not_well_formed;
        size_t end = s.find("?>", at);
        if (end == std::string_view::npos || !chars_ok(at, end)) return xml_status::not_well_formed;
        at = end + 2;
        return xml_status::ok;
    }

    // A quoted literal of a document type declaration: a public identifier
    // (its own small alphabet) or a system identifier (any characters).
    bool literal(bool public_id) {
        if (done() || (s[at] != '"' && s[at] != '\'')) return false;
        size_t end = s.find(s[at], at + 1);
        if (end == std::string_view::npos || !chars_ok(at + 1, end)) return false;
        if (public_id) {
            for (size_t i = at + 1; i < end; i++) {
                char c = s[i];
                bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                if (!alphanumeric && std::string_view(" \r\n-'()+,./:=?;!*#@$_%").find(c) == std::string_view::npos)
                    return false;
            }
        }
        at = end + 1;
        return true;
    }

    xml_status doctype() {  // after "<!DOCTYPE"
        if (done() || !is_space(s[at])) return xml_status::not_well_formed;
        skip_space();
        std::string_view root_name = name(), prefix, local;
        if (root_name.empty() || !split(root_name, prefix, local)) return xml_status::not_well_formed;
        skip_space();
        if (starts("SYSTEM")) {
            at += 6;
            skip_space();
            if (!literal(false)) return xml_status::not_well_formed;
        } else if (starts("PUBLIC")) {
            at += 6;
            skip_space();
            if (!literal(true)) return xml_status::not_well_formed;
            if (done() || !is_space(s[at])) return xml_status::not_well_formed;
            skip_space();
            if (!literal(false)) return xml_status::not_well_formed;
        }
        skip_space();
        if (starts("[")) return xml_status::doctype;
        if (!starts(">")) return xml_status::not_well_formed;
        at++;
        return xml_status::ok;
    }

    // Misc items outside the root: comments, instructions, white space.
    // Stops at the next "<" that begins anything else, or the end.
    xml_status misc(bool allow_doctype, bool& seen_doctype) {
        for (;;) {
            skip_space();
            if (done()) return xml_status::ok;
            if (starts("<!--")) {
                at += 4;
                if (xml_status st = comment(); st != xml_status::ok) return st;
            } else if (starts("<?")) {
                at += 2;
                if (xml_status st = processing_instruction(); st != xml_status::ok) return st;
            } else if (starts("<!DOCTYPE")) {
                if (!allow_doctype || seen_doctype) return xml_status::not_well_formed;
                seen_doctype = true;
                at += 9;
                if (xml_status st = doctype(); st != xml_status::ok) return st;
            } else if (starts("<")) {
                return xml_status::ok;
            } else {
                return xml_status::not_well_formed;  // text outside the root
            }
        }
    }

    const std::string* lookup(std::string_view prefix) const {
        for (size_t i = bindings.size(); i-- > 0;)
            if (bindings[i].prefix == prefix) return &bindings[i].uri;
        return nullptr;
    }

    // Splits a qualified name; false when its colons are misplaced.
    static bool split(std::string_view qname, std::string_view& prefix, std::string_view& local) {
        size_t colon = qname.find(':');
        if (colon == std::string_view::npos) {
            prefix = {};
            local = qname;
            return true;
        }
        prefix = qname.substr(0, colon);
        local = qname.substr(colon + 1);
        return !prefix.empty() && !local.empty() && local.find(':') == std::string_view::npos &&
               name_start(static_cast<unsigned char>(local[0]));
    }

    xml_status attribute_value(std::string& out) {
        if (done() || (s[at] != '"' && s[at] != '\'')) return xml_status::not_well_formed;
        char quote = s[at++];
        for (;;) {
            if (done()) return xml_status::not_well_formed;
            char c = s[at];
            if (c == quote) {
                at++;
                return xml_status::ok;
            }
            if (c == '<') return xml_status::not_well_formed;
            if (c == '&') {
                at++;
                if (xml_status st = reference(out); st != xml_status::ok) return st;
                continue;
            }
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 && !is_space(c)) return xml_status::not_well_formed;
            if (u == 0xEF && !chars_ok(at, at + 3 <= s.size() ? at + 3 : s.size())) return xml_status::not_well_formed;
            if (c == '\r') {
                out += ' ';
                at++;
                if (!done() && s[at] == '\n') at++;
            } else if (is_space(c)) {
                out += ' ';
                at++;
            } else {
                out += c;
                at++;
            }
        }
    }

    xml_status start_tag() {  // after "<"
        std::string_view qname = name();
        if (qname.empty()) return xml_status::not_well_formed;
        raw.clear();
        for (;;) {
            size_t before = at;
            skip_space();
            if (done()) return xml_status::not_well_formed;
            if (s[at] == '>' || starts("/>")) break;
            if (at == before) return xml_status::not_well_formed;  // attributes need space before them
            std::string_view attribute = name();
            if (attribute.empty()) return xml_status::not_well_formed;
            skip_space();
            if (!starts("=")) return xml_status::not_well_formed;
            at++;
            skip_space();
            if (raw.size() == xml_attributes_max) return xml_status::too_many_attributes;
            raw.push_back({attribute, {}});
            if (xml_status st = attribute_value(raw.back().value); st != xml_status::ok) return st;
            for (size_t i = 0; i + 1 < raw.size(); i++)
                if (raw[i].name == attribute) return xml_status::not_well_formed;
        }
        bool empty = starts("/>");
        at += empty ? 2 : 1;

        if (open.size() == xml_depth_max) return xml_status::too_deep;
        // Declarations in scope are searched for every name: bound them.
        size_t declarations = 0;
        for (const raw_attribute& a : raw)
            if (a.name == "xmlns" || a.name.substr(0, 6) == "xmlns:") declarations++;
        if (bindings.size() + declarations > xml_bindings_max) return xml_status::too_many_attributes;
        if (doc.elements.size() == xml_elements_max) return xml_status::too_large;
        size_t bindings_before = bindings.size();
        // Namespace declarations first: they apply to the element's own names.
        for (const raw_attribute& a : raw) {
            if (a.name == "xmlns") {
                if (a.value == xml_namespace || a.value == "http://www.w3.org/2000/xmlns/")
                    return xml_status::not_well_formed;
                bindings.push_back({"", a.value});
            } else if (a.name.substr(0, 6) == "xmlns:") {
                std::string_view prefix = a.name.substr(6);
                if (prefix.empty() || !name_start(static_cast<unsigned char>(prefix[0])) ||
                    prefix.find(':') != std::string_view::npos || prefix == "xmlns")
                    return xml_status::not_well_formed;
                if (prefix == "xml" ? a.value != xml_namespace
                                    : (a.value.empty() || a.value == xml_namespace || a.value == "http://www.w3.org/2000/xmlns/"))
                    return xml_status::not_well_formed;
                bindings.push_back({std::string(prefix), a.value});
            }
        }
        xml_element element;
        std::string_view prefix, local;
        if (!split(qname, prefix, local)) return xml_status::not_well_formed;
        const std::string* uri = lookup(prefix);
        if (!prefix.empty() && uri == nullptr) return xml_status::not_well_formed;
        if (uri != nullptr) element.ns = *uri;
        element.local = local;
        for (raw_attribute& a : raw) {
            if (a.name == "xmlns" || a.name.substr(0, 6) == "xmlns:") continue;
            xml_attribute out;
            if (!split(a.name, prefix, local)) return xml_status::not_well_formed;
            if (!prefix.empty()) {
                const std::string* attribute_uri = lookup(prefix);
                if (attribute_uri == nullptr) return xml_status::not_well_formed;
                out.ns = *attribute_uri;
            }
            out.local = local;
            out.value = std::move(a.value);
            // Two names that are the same once their prefixes are resolved.
            for (const xml_attribute& other : element.attributes)
                if (other.local == out.local && other.ns == out.ns) return xml_status::not_well_formed;
            element.attributes.push_back(std::move(out));
        }
        element.parent = open.empty() ? xml_no_parent : open.back().index;
        element.depth = static_cast<uint32_t>(open.size());
        element.text_begin = element.text_end = doc.text.size();
        uint32_t index = static_cast<uint32_t>(doc.elements.size());
        doc.elements.push_back(std::move(element));
        if (empty) {
            bindings.resize(bindings_before);
        } else {
            open.push_back({index, qname, bindings_before});
        }
        return xml_status::ok;
    }

    xml_status end_tag() {  // after "</"
        std::string_view qname = name();
        skip_space();
        if (!starts(">") || open.empty() || open.back().name != qname) return xml_status::not_well_formed;
        at++;
        doc.elements[open.back().index].text_end = doc.text.size();
        bindings.resize(open.back().bindings_before);
        open.pop_back();
        return xml_status::ok;
    }

    // The root element and everything inside it.
    xml_status content() {
        if (!starts("<")) return xml_status::not_well_formed;
        at++;
        if (xml_status st = start_tag(); st != xml_status::ok) return st;
        while (!open.empty()) {
            if (done()) return xml_status::not_well_formed;
            if (s[at] == '<') {
                if (starts("</")) {
                    at += 2;
                    if (xml_status st = end_tag(); st != xml_status::ok) return st;
                } else if (starts("<!--")) {
                    at += 4;
                    if (xml_status st = comment(); st != xml_status::ok) return st;
                } else if (starts("<![CDATA[")) {
                    at += 9;
                    size_t end = s.find("]]>", at);
                    if (end == std::string_view::npos || !chars_ok(at, end)) return xml_status::not_well_formed;
                    append_lines(doc.text, s.substr(at, end - at));
                    at = end + 3;
                } else if (starts("<?")) {
                    at += 2;
                    if (xml_status st = processing_instruction(); st != xml_status::ok) return st;
                } else {
                    at++;
                    if (xml_status st = start_tag(); st != xml_status::ok) return st;
                }
            } else if (s[at] == '&') {
                at++;
                if (xml_status st = reference(doc.text); st != xml_status::ok) return st;
            } else {
                size_t end = at;
                while (end < s.size() && s[end] != '<' && s[end] != '&') end++;
                std::string_view part = s.substr(at, end - at);
                if (part.find("]]>") != std::string_view::npos || !chars_ok(at, end)) return xml_status::not_well_formed;
                append_lines(doc.text, part);
                at = end;
            }
        }
        return xml_status::ok;
    }

    // Letters, digits and "_.-", as a version number may hold (any of
    // them: a reader for version 1.0 reads the others as 1.0).
    static bool version_valid(std::string_view v) {
        for (char c : v) {
            bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alphanumeric && c != '_' && c != '.' && c != '-') return false;
        }
        return true;
    }
    // A letter, then letters, digits and "._-".
    static bool encoding_name_valid(std::string_view v) {
        if (v.empty() || !((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z'))) return false;
        return version_valid(v);
    }

    // The XML declaration, when there is one: version, encoding, standalone.
    xml_status declaration(std::string& encoding) {
        if (!starts("<?xml") || at + 5 >= s.size() || !is_space(s[at + 5])) return xml_status::ok;
        at += 5;
        bool first = true;
        int next_rank = 0;
        for (;;) {
            size_t before = at;
            skip_space();
            if (starts("?>")) {
                at += 2;
                return first ? xml_status::not_well_formed : xml_status::ok;
            }
            if (at == before) return xml_status::not_well_formed;  // no space before a pseudo-attribute
            std::string_view key = name();
            skip_space();
            if (key.empty() || !starts("=")) return xml_status::not_well_formed;
            at++;
            skip_space();
            std::string value;
            if (done() || (s[at] != '"' && s[at] != '\'')) return xml_status::not_well_formed;
            size_t end = s.find(s[at], at + 1);
            if (end == std::string_view::npos) return xml_status::not_well_formed;
            value = s.substr(at + 1, end - at - 1);
            at = end + 1;
            // version first, then encoding, then standalone, each at most once.
            int rank = key == "version" ? 0 : key == "encoding" ? 1 : key == "standalone" ? 2 : 3;
            if (rank == 3 || rank < next_rank || (first && rank != 0)) return xml_status::not_well_formed;
            next_rank = rank + 1;
            if (rank == 0 && !version_valid(value)) return xml_status::not_well_formed;
            if (rank == 1 && !encoding_name_valid(value)) return xml_status::not_well_formed;
            if (rank == 1) encoding = value;
            if (rank == 2 && value != "yes" && value != "no") return xml_status::not_well_formed;
            first = false;
        }
    }
};

bool same_ascii_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The encoding the declaration names, if the first bytes hold one (read as
// ASCII, which every supported single-byte encoding starts as).
std::string declared_encoding(std::string_view s) {
    if (s.substr(0, 6) != "<?xml " && s.substr(0, 6) != "<?xml\t" && s.substr(0, 6) != "<?xml\n" &&
        s.substr(0, 6) != "<?xml\r")
        return "";
    size_t end = s.find("?>");
    if (end == std::string_view::npos) return "";
    size_t at = s.substr(0, end).find("encoding");
    if (at == std::string_view::npos) return "";
    at += 8;
    while (at < end && (is_space(s[at]) || s[at] == '=')) at++;
    if (at >= end || (s[at] != '"' && s[at] != '\'')) return "";
    size_t close = s.find(s[at], at + 1);
    if (close == std::string_view::npos || close > end) return "";
    return std::string(s.substr(at + 1, close - at - 1));
}

}  // namespace

xml_status parse_xml(std::string_view input, xml_document& document) {
    document.elements.clear();
    document.text.clear();
    if (input.size() > xml_document_max) return xml_status::too_large;
    std::string decoded;
    bool wide = false, in_place = false;
    // UTF-16 by its byte order mark, or without one by a declaration's
    // first characters "<?".
    std::string_view head = input.substr(0, 4);
    bool big_endian = head.substr(0, 2) == "\xFE\xFF" || head == std::string_view("\0<\0?", 4);
    bool little_endian = head.substr(0, 2) == "\xFF\xFE" || head == std::string_view("<\0?\0", 4);
    if (big_endian || little_endian) {
        size_t mark = head[0] == '<' || head[0] == '\0' ? 0 : 2;
        if (!utf16_to_utf8(input.substr(mark), big_endian, decoded)) return xml_status::encoding;
        wide = true;
    } else {
        if (input.size() >= 3 && input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
        std::string encoding = declared_encoding(input);
        if (same_ascii_text(encoding, "ISO-8859-1") || same_ascii_text(encoding, "latin1") ||
            same_ascii_text(encoding, "ISO_8859-1")) {
            latin1_to_utf8(input, decoded);
        } else if (encoding.empty() || same_ascii_text(encoding, "UTF-8") || same_ascii_text(encoding, "US-ASCII") ||
                   same_ascii_text(encoding, "ASCII") || same_ascii_text(encoding, "UTF8")) {
            // Read in place when it is valid, as nearly every document is.
            if (!valid_utf8(input)) repair_utf8(input, decoded);
            else in_place = true;
        } else {
            return xml_status::encoding;
        }
    }
    std::string_view text = in_place ? input : std::string_view(decoded);
    // About one element per 16 bytes in the documents of books: fewer moves
    // as the list grows.
    document.elements.reserve(text.size() / 16 < xml_elements_max ? text.size() / 16 : xml_elements_max);
    parser p{text, 0, document, {{"xml", std::string(xml_namespace)}}, {}, {}};
    std::string encoding;
    if (xml_status st = p.declaration(encoding); st != xml_status::ok) return st;
    if (wide && !encoding.empty() && !same_ascii_text(encoding, "UTF-16") && !same_ascii_text(encoding, "UTF-16LE") &&
        !same_ascii_text(encoding, "UTF-16BE"))
        return xml_status::encoding;
    bool seen_doctype = false;
    if (xml_status st = p.misc(true, seen_doctype); st != xml_status::ok) return st;
    if (xml_status st = p.content(); st != xml_status::ok) return st;
    if (xml_status st = p.misc(false, seen_doctype); st != xml_status::ok) return st;
    if (!p.done()) return xml_status::not_well_formed;  // a second root
    return xml_status::ok;
}

std::string_view xml_text(const xml_document& document, const xml_element& element) {
    return std::string_view(document.text).substr(element.text_begin, element.text_end - element.text_begin);
}

const std::string* xml_attribute_value(const xml_element& element, std::string_view ns, std::string_view local) {
    for (const xml_attribute& a : element.attributes)
        if (a.local == local && a.ns == ns) return &a.value;
    return nullptr;
}

}  // namespace shelfd
