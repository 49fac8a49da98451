// The inflate decoder on hostile input, chosen by the first input byte
// (bit 0):
//
// 0: the next two bytes are an output capacity, the rest a raw deflate
//    stream. The decoder stays inside both buffers (the sanitizers and a
//    guard area after the output check it), and its answer does not depend
//    on the capacity beyond where it stops: with more room it writes the
//    same bytes first, and a stream that ended in the room it had ends the
//    same way in exactly its own length.
//
// 1: the rest is data, written as stored and fixed-Huffman blocks by the
//    tests' deflate writer (literals and copies of earlier bytes the input
//    picks); the decoder must give the data back, and its CRC-32 must be
//    the same computed in one piece or two.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "file/inflate.h"
#include "fuzz_support.h"

using namespace shelfd;

namespace {

constexpr size_t guard = 64;

inflate_result run(const uint8_t* in, size_t size, size_t capacity, std::vector<unsigned char>& out) {
    out.assign(capacity + guard, 0xA5);
    inflate_result r = inflate_raw(in, size, out.data(), capacity);
    FUZZ_CHECK(r.output_length <= capacity);
    FUZZ_CHECK(r.input_used <= size);
    for (size_t i = capacity; i < out.size(); i++) FUZZ_CHECK(out[i] == 0xA5);
    return r;
}

void run_stream(const uint8_t* data, size_t size) {
    if (size < 2) return;
    size_t capacity = static_cast<size_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    std::vector<unsigned char> out, more;
    inflate_result r = run(data, size, capacity, out);
    inflate_result r2 = run(data, size, capacity * 2 + 1000, more);
    if (r.status == inflate_status::output_full) {
        FUZZ_CHECK(r.output_length == capacity);
        FUZZ_CHECK(r2.output_length >= capacity);
    } else {
        FUZZ_CHECK(r2.status == r.status && r2.output_length == r.output_length && r2.input_used == r.input_used);
    }
    FUZZ_CHECK(memcmp(out.data(), more.data(), r.output_length) == 0);
    if (r.status == inflate_status::done) {
        std::vector<unsigned char> exact;
        inflate_result r3 = run(data, size, r.output_length, exact);
        FUZZ_CHECK(r3.status == inflate_status::done && r3.output_length == r.output_length);
    }
}

void run_round_trip(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    test_support::deflate_writer w;
    std::vector<test_support::deflate_token> tokens;
    // Bytes below 0x10 after the first 4 start a copy of 3 + 16 * byte bytes
    // from a distance the next byte picks; the rest are literals.
    std::string expected;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (expected.size() >= 4 && c < 0x10 && i + 1 < text.size()) {
            int length = 3 + 16 * c;
            int distance = 1 + static_cast<unsigned char>(text[++i]) % static_cast<int>(expected.size());
            if (distance > 32768) distance = 32768;
            tokens.push_back(test_support::copy(length, distance));
            for (int k = 0; k < length; k++) expected += expected[expected.size() - static_cast<size_t>(distance)];
        } else {
            tokens.push_back(test_support::lit(c));
            expected += static_cast<char>(c);
        }
    }
    size_t half = expected.size() / 2;
    w.stored_block(expected.substr(0, half > 65535 ? 65535 : half), false);
    size_t stored = half > 65535 ? 65535 : half;
    // The fixed block repeats the token stream's output after the stored part.
    std::vector<test_support::deflate_token> tail;
    std::string tail_text = expected.substr(stored);
    for (unsigned char c : tail_text) tail.push_back(test_support::lit(c));
    w.fixed_block(tail, false);
    w.fixed_block(tokens, true);
    std::string all = expected + expected;
    std::vector<unsigned char> out;
    const std::string& stream = w.bytes();
    inflate_result r = run(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), all.size(), out);
    FUZZ_CHECK(r.status == inflate_status::done);
    FUZZ_CHECK(r.output_length == all.size() && memcmp(out.data(), all.data(), all.size()) == 0);
    FUZZ_CHECK(r.input_used == stream.size());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(all.data());
    uint32_t whole = crc32_update(0, bytes, all.size());
    FUZZ_CHECK(crc32_update(crc32_update(0, bytes, half), bytes + half, all.size() - half) == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 100000) return 0;
    if ((data[0] & 1) != 0)
        run_round_trip(data + 1, size - 1);
    else
        run_stream(data + 1, size - 1);
    return 0;
}
