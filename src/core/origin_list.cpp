#include "core/origin_list.h"

#include <cstdio>
#include <cstring>

namespace shelfd {

// Blanks allowed around the commas of the list.
constexpr const char* list_blanks = " \t";
// Largest port number.
constexpr unsigned port_max = 65535;

static bool is_lower_alpha(char c) {
    return c >= 'a' && c <= 'z';
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), in the
// lower case in which browsers serialise an origin.
static bool scheme_is_valid(const char* text, size_t length) {
    if (length == 0 || !is_lower_alpha(text[0])) return false;
    for (size_t i = 1; i < length; i++)
        if (!is_lower_alpha(text[i]) && !is_digit(text[i]) && strchr("+-.", text[i]) == nullptr) return false;
    return true;
}

// A host as an origin carries it: a lower-case name or IPv4 address, or an
// IPv6 address in brackets.
static bool host_is_valid(const char* text, size_t length) {
    if (length == 0) return false;
    if (text[0] == '[') {
        if (length < 3 || text[length - 1] != ']') return false;
        for (size_t i = 1; i + 1 < length; i++)
            if (!is_digit(text[i]) && !(text[i] >= 'a' && text[i] <= 'f') && strchr(":.", text[i]) == nullptr)
                return false;
        return true;
    }
    for (size_t i = 0; i < length; i++)
        if (!is_lower_alpha(text[i]) && !is_digit(text[i]) && strchr("-._", text[i]) == nullptr) return false;
    return true;
}

// Digits without a leading zero, from 1 to 65535: a browser leaves out a
// scheme's default port and never writes one otherwise.
static bool port_is_valid(const char* text, size_t length) {
    if (length == 0 || length > 5 || text[0] == '0') return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; i++) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value <= port_max;
}

// The port a browser leaves out of an origin of a special scheme (URL
// Standard): an entry that writes it could never equal an Origin header.
struct default_port_entry {
    const char* scheme;
    const char* port;
};
constexpr default_port_entry default_ports[] = {
    {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"},
};

static const char* default_port_of(const char* scheme, size_t length) {
    for (const default_port_entry& entry : default_ports)
        if (strlen(entry.scheme) == length && memcmp(entry.scheme, scheme, length) == 0) return entry.port;
    return nullptr;
}

enum class origin_check {
    valid,
    not_an_origin,
    default_port,  // well formed, but with the port browsers leave out
};

// Whether the entry is an origin as a browser serialises it in an Origin
// header (RFC 6454 section 6.2): "null", or scheme "://" host [":" port].
// On default_port, *port_at points to the entry's ":" before the port.
static origin_check check_origin(const char* text, size_t length, const char** port_at) {
    if (length == 4 && memcmp(text, "null", 4) == 0) return origin_check::valid;
    const char* separator = static_cast<const char*>(memmem(text, length, "://", 3));
    size_t scheme_length = separator != nullptr ? static_cast<size_t>(separator - text) : 0;
    if (separator == nullptr || !scheme_is_valid(text, scheme_length)) return origin_check::not_an_origin;
    const char* host = separator + 3;
    size_t rest = length - static_cast<size_t>(host - text);
    // The port's colon is the last one after an IPv6 address's bracket.
    const char* bracket = static_cast<const char*>(memchr(host, ']', rest));
    const char* from = bracket != nullptr ? bracket : host;
    const char* colon = static_cast<const char*>(memchr(from, ':', rest - static_cast<size_t>(from - host)));
    size_t host_length = colon != nullptr ? static_cast<size_t>(colon - host) : rest;
    if (!host_is_valid(host, host_length)) return origin_check::not_an_origin;
    if (colon == nullptr) return origin_check::valid;
    size_t port_length = rest - host_length - 1;
    if (!port_is_valid(colon + 1, port_length)) return origin_check::not_an_origin;
    const char* default_port = default_port_of(text, scheme_length);
    if (default_port != nullptr && strlen(default_port) == port_length &&
        memcmp(default_port, colon + 1, port_length) == 0) {
        *port_at = colon;
        return origin_check::default_port;
    }
    return origin_check::valid;
}

bool parse_origin_list(const char* text, origin_list& list, char* message, size_t size) {
    origin_list parsed;
    const char* entry = text;
    for (;;) {
        entry += strspn(entry, list_blanks);
        size_t length = strcspn(entry, ",");
        const char* next = entry[length] == ',' ? entry + length + 1 : nullptr;
        while (length > 0 && strchr(list_blanks, entry[length - 1]) != nullptr) length--;

        // An entry is printed at most this long in a refusal.
        constexpr int shown_max = 80;
        int shown = length > shown_max ? shown_max : static_cast<int>(length);
        const char* port_at = nullptr;
        origin_check check = length > 0 && length <= origin_text_max ? check_origin(entry, length, &port_at)
                                                                      : origin_check::not_an_origin;
        if (length == 1 && entry[0] == '*') {
            // Anything beside it would be meaningless, and likely a mistake.
            if (parsed.count > 0 || next != nullptr) {
                snprintf(message, size, "SHELFD_ALLOW_ORIGINS: \"*\" admits every origin and stands alone");
                return false;
            }
            parsed.mode = cross_origin_mode::any;
        } else if (check == origin_check::not_an_origin) {
            snprintf(message, size,
                     "SHELFD_ALLOW_ORIGINS: \"%.*s\" is not an origin: write scheme://host[:port] in lower "
                     "case without a path or a final \"/\" (as browsers send it), null, or * alone",
                     shown, entry);
            return false;
        } else if (check == origin_check::default_port) {
            int before_port = static_cast<int>(port_at - entry);
            if (before_port > shown) before_port = shown;
            snprintf(message, size,
                     "SHELFD_ALLOW_ORIGINS: \"%.*s\" can never match: browsers leave the default port out "
                     "of an origin, so write \"%.*s\"",
                     shown, entry, before_port, entry);
            return false;
        } else if (parsed.count == allowed_origins_max) {
            snprintf(message, size, "SHELFD_ALLOW_ORIGINS: at most %zu origins", allowed_origins_max);
            return false;
        } else {
            memcpy(parsed.entries[parsed.count], entry, length);
            parsed.entries[parsed.count][length] = '\0';
            parsed.count++;
            parsed.mode = cross_origin_mode::listed;
        }
        if (next == nullptr) break;
        entry = next;
    }
    list = parsed;
    return true;
}

const char* allowed_origin_for(const origin_list& list, const char* origin) {
    if (origin == nullptr) return nullptr;
    if (list.mode == cross_origin_mode::any) return "*";
    for (size_t i = 0; i < list.count; i++)
        if (strcmp(list.entries[i], origin) == 0) return list.entries[i];
    return nullptr;
}

}  // namespace shelfd
