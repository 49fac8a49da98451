// A raw deflate (RFC 1951) decoder for the small documents the catalog reads
// out of books (an EPUB's package document, a comic's ComicInfo.xml), and
// the CRC-32 that checks them against the ZIP directory.
//
// The whole stream is decoded in one call into one output buffer, which is
// also the window that back-references copy from: no state survives a call
// and nothing is allocated (the decoding tables live in one static area, so
// the decoder is not for two threads at once, like the ZIP reader). Every read of the input and every write of the
// output is checked against its length, so damaged or hostile streams end
// in a result, never outside a buffer; the output's capacity is a hard
// limit (an inflate bomb stops there).
#pragma once

#include <cstddef>
#include <cstdint>

namespace shelfd {

enum class inflate_status {
    done,         // the final block ended; out holds the whole stream
    output_full,  // the stream holds more than output_capacity bytes
    input_end,    // the input ended before the final block did
    bad_data,     // not a deflate stream: a code, length or distance that cannot be
};

struct inflate_result {
    inflate_status status = inflate_status::bad_data;
    size_t input_used = 0;  // bytes of input read (done: through the final block's last byte)
    size_t output_length = 0;  // bytes written to out
};

// Decodes the raw deflate stream in input into out. The rules are zlib's:
// a code set must be complete (a distance or length code set of one code of
// one bit excepted), HLIT at most 286 and HDIST at most 30, the end-of-block
// code present, no distance reaching before the first output byte.
inflate_result inflate_raw(const unsigned char* input, size_t input_length, unsigned char* out,
                           size_t output_capacity);

// CRC-32 (ISO 3309, as ZIP and gzip use it) of length bytes, continuing
// from crc (0 to start).
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t length);

}  // namespace shelfd
