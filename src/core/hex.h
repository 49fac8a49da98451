// Upper-case hexadecimal digits, for the access prefix and percent-encoding.
#pragma once

namespace shelfd {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Writes the two upper-case hexadecimal digits of byte to out[0] and out[1].
inline void put_hex_byte(unsigned char byte, char* out) {
    out[0] = hex_digits[byte >> 4];
    out[1] = hex_digits[byte & 15];
}

}  // namespace shelfd
