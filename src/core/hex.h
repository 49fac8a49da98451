// Hexadecimal digits: upper case for the access prefix and percent-encoding,
// lower case for entity tags, and their values for percent-decoding.
#pragma once

#include <cstdint>

namespace shelfd {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char lower_hex_digits[] = "0123456789abcdef";

// Writes the two upper-case hexadecimal digits of byte to out[0] and out[1].
inline void put_hex_byte(unsigned char byte, char* out) {
    out[0] = hex_digits[byte >> 4];
    out[1] = hex_digits[byte & 15];
}

// Writes value in lower-case hexadecimal without leading zeros (at most 16
// digits) at out; returns the byte after the last digit.
inline char* put_hex_lower(uint64_t value, char* out) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = lower_hex_digits[value & 15];
        value >>= 4;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// The value of a hexadecimal digit of either case, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace shelfd
