// A small deflate writer for the tests of the inflate decoder and of what
// reads deflated ZIP entries: stored blocks and fixed-Huffman blocks of
// literals and copies, written bit by bit, so that a test chooses every
// copy (an overlapping one, one reaching too far back, a bomb of long
// copies) and every block boundary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// One symbol of a fixed-Huffman block: a literal byte, or a copy of length
// bytes (3..258) from distance bytes back (1..32768).
struct deflate_token {
    int literal = -1;  // >= 0: a literal
    int length = 0;
    int distance = 0;
};

inline deflate_token lit(unsigned char c) { return {c, 0, 0}; }
inline deflate_token copy(int length, int distance) { return {-1, length, distance}; }

class deflate_writer {
public:
    // A fixed-Huffman block of the tokens and its end code.
    void fixed_block(const std::vector<deflate_token>& tokens, bool final_block) {
        bits(final_block ? 1 : 0, 1);
        bits(1, 2);
        for (const deflate_token& t : tokens) {
            if (t.literal >= 0) {
                symbol(t.literal);
                continue;
            }
            int code = 0;
            while (code < 28 && length_base[code + 1] <= t.length) code++;
            symbol(257 + code);
            bits(static_cast<uint32_t>(t.length - length_base[code]), length_extra[code]);
            int d = 0;
            while (d < 29 && distance_base[d + 1] <= t.distance) d++;
            huffman(static_cast<uint32_t>(d), 5);
            bits(static_cast<uint32_t>(t.distance - distance_base[d]), distance_extra[d]);
        }
        symbol(256);
    }
    // A fixed-Huffman block of the bytes as literals.
    void literal_block(const std::string& data, bool final_block) {
        std::vector<deflate_token> tokens;
        for (unsigned char c : data) tokens.push_back(lit(c));
        fixed_block(tokens, final_block);
    }
    // A stored block of data (at most 65535 bytes); nlen_xor breaks its NLEN.
    void stored_block(const std::string& data, bool final_block, uint16_t nlen_xor = 0) {
        bits(final_block ? 1 : 0, 1);
        bits(0, 2);
        align();
        uint16_t length = static_cast<uint16_t>(data.size());
        bits(length, 16);
        bits(static_cast<uint16_t>(~length ^ nlen_xor), 16);
        out_ += data;
    }
    // Any bits, least significant first (a block type, a broken header).
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; i++) {
            if (used_ == 0) out_ += '\0';
            if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (1 << used_));
            used_ = (used_ + 1) % 8;
        }
    }
    void align() { used_ = 0; }
    const std::string& bytes() const { return out_; }

private:
    // A Huffman code: sent most significant bit first.
    void huffman(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; i--) bits((code >> i) & 1, 1);
    }
    // The fixed code of a literal/length symbol (RFC 1951 section 3.2.6).
    void symbol(int s) {
        if (s < 144) huffman(static_cast<uint32_t>(0x30 + s), 8);
        else if (s < 256) huffman(static_cast<uint32_t>(0x190 + s - 144), 9);
        else if (s < 280) huffman(static_cast<uint32_t>(s - 256), 7);
        else huffman(static_cast<uint32_t>(0xC0 + s - 280), 8);
    }
    static constexpr int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr int distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                              33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                              1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr int distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    std::string out_;
    int used_ = 0;  // bits used of the last byte
};

}  // namespace test_support
