// Character classes of HTTP header text.
#pragma once

namespace shelfd {

// A blank of a header value: space or horizontal tab (RFC 9110 section 5.6.3).
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace shelfd
