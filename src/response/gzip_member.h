// Framing a raw deflate stream (the bytes of a deflated archive entry) as one
// gzip member (RFC 1952): a fixed header before the stream, a trailer from
// the CRC-32 and the length of the inflated bytes after it. Nothing is
// inflated or compressed here.
#pragma once

#include <cstdint>

namespace shelfd {

// Bytes of the gzip member's header and trailer around a deflate stream.
constexpr int gzip_header_size = 10;
constexpr int gzip_trailer_size = 8;
// The header, and the empty deflate stream a stream of no bytes stands for.
constexpr int gzip_head_max = gzip_header_size + 2;

// The bytes around a deflate stream that make it a gzip member.
struct gzip_frame {
    unsigned char head[gzip_head_max] = {};
    int head_length = 0;
    unsigned char tail[gzip_trailer_size] = {};
    int tail_length = 0;
};

// The frame of a deflate stream of stream_size bytes whose inflated bytes
// have crc32 and inflated_size. A stream of no bytes is no deflate stream:
// the head then carries the empty one, so that decoders that insist on a
// final block accept the member.
gzip_frame frame_gzip_member(int64_t stream_size, uint32_t crc32, int64_t inflated_size);

// Writes the fixed gzip member header (RFC 1952 section 2.3): deflate, no
// flags, no time, unknown system.
void format_gzip_header(unsigned char out[gzip_header_size]);
// Writes the gzip trailer: the CRC-32 and the inflated size modulo 2^32,
// both little-endian.
void format_gzip_trailer(uint32_t crc32, int64_t size, unsigned char out[gzip_trailer_size]);

}  // namespace shelfd
