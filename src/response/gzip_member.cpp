#include "response/gzip_member.h"

#include <cstring>

namespace shelfd {

// A deflate stream of no bytes: one final fixed-Huffman block holding only
// its end code (RFC 1951 section 3.2.6).
constexpr unsigned char empty_deflate_stream[] = {0x03, 0x00};
static_assert(gzip_header_size + sizeof empty_deflate_stream <= gzip_head_max);

gzip_frame frame_gzip_member(int64_t stream_size, uint32_t crc32, int64_t inflated_size) {
    gzip_frame frame;
    format_gzip_header(frame.head);
    frame.head_length = gzip_header_size;
    if (stream_size == 0) {
        memcpy(frame.head + frame.head_length, empty_deflate_stream, sizeof empty_deflate_stream);
        frame.head_length += static_cast<int>(sizeof empty_deflate_stream);
    }
    format_gzip_trailer(crc32, inflated_size, frame.tail);
    frame.tail_length = gzip_trailer_size;
    return frame;
}

void format_gzip_header(unsigned char out[gzip_header_size]) {
    // ID1 ID2, CM = deflate, FLG = 0, MTIME = 0 (none), XFL = 0, OS = 255 (unknown).
    const unsigned char header[gzip_header_size] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    memcpy(out, header, gzip_header_size);
}

void format_gzip_trailer(uint32_t crc32, int64_t size, unsigned char out[gzip_trailer_size]) {
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(size));
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<unsigned char>(crc32 >> (8 * i));
        out[4 + i] = static_cast<unsigned char>(low >> (8 * i));
    }
}

}  // namespace shelfd
