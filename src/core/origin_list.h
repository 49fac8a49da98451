// The origins whose pages may read the server's answers from another origin
// (SHELFD_ALLOW_ORIGINS): parsed and checked at start-up, matched against a
// request's Origin header. Pure logic: no socket, no environment.
#pragma once

#include <cstddef>

namespace shelfd {

enum class cross_origin_mode {
    off,     // no cross-origin lines at all, and OPTIONS is not a method
    listed,  // the origins of the list, exactly as browsers send them
    any,     // "*": any origin
};

// Most origins in the list: an app has one or two reader origins.
constexpr size_t allowed_origins_max = 16;
// Longest origin accepted: a scheme, a host name of up to 253 bytes, a port.
constexpr size_t origin_text_max = 300;

struct origin_list {
    cross_origin_mode mode = cross_origin_mode::off;
    size_t count = 0;
    char entries[allowed_origins_max][origin_text_max + 1] = {};
};

// Reads a comma-separated list of origins ("scheme://host[:port]" in lower
// case, or "null" for pages of opaque origin such as file:), or "*" alone,
// with blanks around the commas allowed. An origin that writes its scheme's
// default port (https://a.example:443) is refused: browsers leave that port
// out, so it could never match. True with list filled, else false with a
// one-line reason in message. list is only changed on success.
bool parse_origin_list(const char* text, origin_list& list, char* message, size_t size);

// The value of Access-Control-Allow-Origin for a request whose Origin header
// is origin (null: none): the list's own copy of the entry equal to it byte
// for byte, "*" in any-origin mode, or null. Never returns request bytes.
const char* allowed_origin_for(const origin_list& list, const char* origin);

}  // namespace shelfd
