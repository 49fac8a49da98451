// Runs the inflate decoder over streams given on stdin, for the script that
// compares it with zlib.
//
// Input, repeated: capacity (4 bytes, little endian), length (4 bytes),
// then length bytes of raw deflate stream. Output for each: the status
// (1 byte: 0 done, 1 output_full, 2 input_end, 3 bad_data), input used and
// output length (8 bytes each, little endian), then the output bytes.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "file/inflate.h"

using namespace shelfd;

namespace {

bool read_u32(uint32_t& v) {
    unsigned char b[4];
    if (fread(b, 1, 4, stdin) != 4) return false;
    v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
        static_cast<uint32_t>(b[3]) << 24;
    return true;
}

void write_u64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
    fwrite(b, 1, 8, stdout);
}

}  // namespace

int main() {
    uint32_t capacity = 0, length = 0;
    while (read_u32(capacity) && read_u32(length)) {
        std::vector<unsigned char> in(length), out(capacity);
        if (length > 0 && fread(in.data(), 1, length, stdin) != length) return 2;
        inflate_result r = inflate_raw(in.data(), in.size(), out.data(), out.size());
        unsigned char status = static_cast<unsigned char>(r.status);
        fwrite(&status, 1, 1, stdout);
        write_u64(r.input_used);
        write_u64(r.output_length);
        if (r.output_length > 0) fwrite(out.data(), 1, r.output_length, stdout);
    }
    return 0;
}
