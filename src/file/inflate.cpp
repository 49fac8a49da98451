#include "file/inflate.h"

#include <cstring>

namespace shelfd {

namespace {

// Code lengths are at most 15 bits. A table lookup takes the next
// lookup_bits at once; the rare longer codes are decoded bit by bit from
// the code's counts. A small table keeps the cost of a block's tables low
// whatever the block: a stream of many tiny blocks with 15-bit codes costs
// no more than one of ordinary blocks.
constexpr int max_code_bits = 15;
constexpr int lookup_bits = 10;
constexpr int litlen_symbols = 288;  // 286 and 287 have codes in fixed blocks but are not valid
constexpr int distance_symbols = 32;  // 30 and 31 likewise
constexpr int code_length_symbols = 19;
// A table entry whose bits begin a code longer than lookup_bits.
constexpr uint16_t long_code = 0xFFFF;

// One decoding table for one code set: entry i is the symbol whose code,
// read least significant bit first, is the low bits of i, as symbol << 4 |
// code length; long_code where a longer code begins; 0 where no code
// matches (the set is incomplete). count and sorted describe the whole
// code canonically for the longer codes.
struct huffman_table {
    uint16_t entry[1 << lookup_bits];
    int bits = 0;  // table index width: the longest code length, at most lookup_bits
    uint16_t count[max_code_bits + 1];
    uint16_t sorted[litlen_symbols];  // symbols by code length, then by value
};

// Fills table from the code lengths of count symbols. False when the set is
// over-subscribed, or incomplete where that is not allowed: a set of a
// single one-bit code may be incomplete when allow_single is set (zlib's
// rule for the literal/length and distance sets), and an empty set is
// allowed there too (any use of it is an error).
bool build_table(huffman_table& table, const uint8_t* lengths, int count, bool allow_single) {
    int length_count[max_code_bits + 1] = {};
    for (int i = 0; i < count; i++) length_count[lengths[i]]++;
    int max_bits = 0;
    for (int bits = 1; bits <= max_code_bits; bits++)
        if (length_count[bits] != 0) max_bits = bits;
    length_count[0] = 0;
    int left = 1;
    for (int bits = 1; bits <= max_code_bits; bits++) {
        left <<= 1;
        left -= length_count[bits];
        if (left < 0) return false;  // over-subscribed
    }
    for (int bits = 0; bits <= max_code_bits; bits++) table.count[bits] = static_cast<uint16_t>(length_count[bits]);
    if (max_bits == 0) {
        if (!allow_single) return false;
        table.bits = 1;
        table.entry[0] = table.entry[1] = 0;
        return true;
    }
    if (left > 0 && !(allow_single && max_bits == 1)) return false;  // incomplete
    table.bits = max_bits < lookup_bits ? max_bits : lookup_bits;
    size_t size = size_t{1} << table.bits;
    memset(table.entry, 0, size * sizeof table.entry[0]);
    // Symbols sorted by length for the long codes.
    int offset[max_code_bits + 2] = {};
    for (int bits = 1; bits <= max_code_bits; bits++) offset[bits + 1] = offset[bits] + length_count[bits];
    for (int symbol = 0; symbol < count; symbol++)
        if (lengths[symbol] != 0) table.sorted[offset[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    // Canonical codes: the first code of each length (RFC 1951 section 3.2.2).
    int next_code[max_code_bits + 2] = {};
    int code = 0;
    for (int bits = 1; bits <= max_code_bits; bits++) {
        code = (code + length_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    for (int symbol = 0; symbol < count; symbol++) {
        int bits = lengths[symbol];
        if (bits == 0) continue;
        int value = next_code[bits]++;
        // The code is sent most significant bit first: reverse it.
        unsigned reversed = 0;
        for (int i = 0; i < bits; i++) reversed |= ((value >> i) & 1u) << (bits - 1 - i);
        if (bits > table.bits) {
            table.entry[reversed & (size - 1)] = long_code;
            continue;
        }
        uint16_t item = static_cast<uint16_t>(symbol << 4 | bits);
        for (size_t at = reversed; at < size; at += size_t{1} << bits) table.entry[at] = item;
    }
    return true;
}

struct bit_reader {
    const unsigned char* input;
    size_t length;
    size_t next = 0;     // next byte of input to load
    uint64_t bits = 0;   // loaded bits, the next one lowest
    int count = 0;       // how many of them

    void refill() {
        while (count <= 56 && next < length) {
            bits |= static_cast<uint64_t>(input[next++]) << count;
            count += 8;
        }
    }
    // False when fewer than n bits (n <= 32) are left in the input.
    bool need(int n) {
        if (count < n) refill();
        return count >= n;
    }
    uint32_t take(int n) {
        uint32_t value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
        bits >>= n;
        count -= n;
        return value;
    }
    // Bytes of input consumed, counting a partly used byte as used.
    size_t used() const { return next - static_cast<size_t>(count / 8); }
};

enum class step { ok, input_end, bad_data };

// Decodes a code longer than the table's bits, one bit at a time from the
// counts of each length (the code is canonical).
step decode_long(bit_reader& in, const huffman_table& table, int& symbol) {
    if (in.count < max_code_bits) in.refill();
    int code = 0, first = 0, index = 0;
    for (int bits = 1; bits <= max_code_bits; bits++) {
        if (in.count < bits) return step::input_end;
        code |= static_cast<int>((in.bits >> (bits - 1)) & 1);
        int count = table.count[bits];
        if (code - count < first) {
            in.take(bits);
            symbol = table.sorted[index + (code - first)];
            return step::ok;
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return step::bad_data;
}

// Decodes one symbol of table.
step decode(bit_reader& in, const huffman_table& table, int& symbol) {
    if (in.count < table.bits) in.refill();
    uint16_t item = table.entry[in.bits & ((uint64_t{1} << table.bits) - 1)];
    if (item == long_code) return decode_long(in, table, symbol);
    int bits = item & 15;
    if (bits == 0) {
        // No code: either the stream is cut (the missing bits might have
        // completed a longer code) or it is wrong.
        if (in.count < table.bits) return step::input_end;
        return step::bad_data;
    }
    if (in.count < bits) return step::input_end;
    in.take(bits);
    symbol = item >> 4;
    return step::ok;
}

// Bases and extra bits of length symbols 257..285 and distance symbols 0..29.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct tables {
    huffman_table litlen;
    huffman_table distance;
    huffman_table code_lengths;
};

struct output {
    unsigned char* data;
    size_t capacity;
    size_t length = 0;
};

// The symbols of one Huffman-coded block, up to its end code.
inflate_status inflate_codes(bit_reader& in, output& out, const tables& t) {
    for (;;) {
        int symbol = 0;
        step s = decode(in, t.litlen, symbol);
        if (s != step::ok) return s == step::input_end ? inflate_status::input_end : inflate_status::bad_data;
        if (symbol < 256) {
            if (out.length == out.capacity) return inflate_status::output_full;
            out.data[out.length++] = static_cast<unsigned char>(symbol);
            continue;
        }
        if (symbol == 256) return inflate_status::done;
        symbol -= 257;
        if (symbol >= 29) return inflate_status::bad_data;
        if (!in.need(length_extra[symbol])) return inflate_status::input_end;
        size_t length = length_base[symbol] + in.take(length_extra[symbol]);
        int distance_symbol = 0;
        s = decode(in, t.distance, distance_symbol);
        if (s != step::ok) return s == step::input_end ? inflate_status::input_end : inflate_status::bad_data;
        if (distance_symbol >= 30) return inflate_status::bad_data;
        if (!in.need(distance_extra[distance_symbol])) return inflate_status::input_end;
        size_t distance = distance_base[distance_symbol] + in.take(distance_extra[distance_symbol]);
        if (distance > out.length) return inflate_status::bad_data;
        size_t room = out.capacity - out.length;
        size_t copy = length < room ? length : room;
        // Byte by byte: source and destination overlap when distance < length.
        unsigned char* to = out.data + out.length;
        const unsigned char* from = to - distance;
        for (size_t i = 0; i < copy; i++) to[i] = from[i];
        out.length += copy;
        if (copy < length) return inflate_status::output_full;
    }
}

inflate_status inflate_stored(bit_reader& in, output& out) {
    // The rest of the current byte is padding; LEN and NLEN follow.
    in.take(in.count % 8);
    if (!in.need(32)) return inflate_status::input_end;
    uint32_t length = in.take(16);
    uint32_t complement = in.take(16);
    if (length != (~complement & 0xFFFF)) return inflate_status::bad_data;
    // Whole bytes still in the bit buffer come first, then the input.
    while (length > 0 && in.count >= 8) {
        if (out.length == out.capacity) return inflate_status::output_full;
        out.data[out.length++] = static_cast<unsigned char>(in.take(8));
        length--;
    }
    size_t available = in.length - in.next;
    size_t room = out.capacity - out.length;
    size_t copy = length;
    if (copy > available) copy = available;
    if (copy > room) copy = room;
    if (copy > 0) memcpy(out.data + out.length, in.input + in.next, copy);  // out.data may be null when empty
    out.length += copy;
    in.next += copy;
    if (copy == length) return inflate_status::done;
    return copy == room ? inflate_status::output_full : inflate_status::input_end;
}

void fixed_tables(tables& t) {
    uint8_t lengths[litlen_symbols];
    for (int i = 0; i < 144; i++) lengths[i] = 8;
    for (int i = 144; i < 256; i++) lengths[i] = 9;
    for (int i = 256; i < 280; i++) lengths[i] = 7;
    for (int i = 280; i < 288; i++) lengths[i] = 8;
    build_table(t.litlen, lengths, litlen_symbols, true);
    uint8_t distance_lengths[distance_symbols];
    memset(distance_lengths, 5, sizeof distance_lengths);
    build_table(t.distance, distance_lengths, distance_symbols, true);
}

inflate_status dynamic_tables(bit_reader& in, tables& t) {
    if (!in.need(14)) return inflate_status::input_end;
    int litlen_count = static_cast<int>(in.take(5)) + 257;
    int distance_count = static_cast<int>(in.take(5)) + 1;
    int code_length_count = static_cast<int>(in.take(4)) + 4;
    if (litlen_count > 286 || distance_count > 30) return inflate_status::bad_data;
    static constexpr uint8_t order[code_length_symbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t code_lengths[code_length_symbols] = {};
    for (int i = 0; i < code_length_count; i++) {
        if (!in.need(3)) return inflate_status::input_end;
        code_lengths[order[i]] = static_cast<uint8_t>(in.take(3));
    }
    if (!build_table(t.code_lengths, code_lengths, code_length_symbols, false)) return inflate_status::bad_data;
    uint8_t lengths[286 + 30] = {};
    int total = litlen_count + distance_count;
    for (int at = 0; at < total;) {
        int symbol = 0;
        step s = decode(in, t.code_lengths, symbol);
        if (s != step::ok) return s == step::input_end ? inflate_status::input_end : inflate_status::bad_data;
        if (symbol < 16) {
            lengths[at++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        int repeat = 0;
        if (symbol == 16) {
            if (at == 0) return inflate_status::bad_data;
            value = lengths[at - 1];
            if (!in.need(2)) return inflate_status::input_end;
            repeat = 3 + static_cast<int>(in.take(2));
        } else if (symbol == 17) {
            if (!in.need(3)) return inflate_status::input_end;
            repeat = 3 + static_cast<int>(in.take(3));
        } else {
            if (!in.need(7)) return inflate_status::input_end;
            repeat = 11 + static_cast<int>(in.take(7));
        }
        if (repeat > total - at) return inflate_status::bad_data;
        while (repeat-- > 0) lengths[at++] = value;
    }
    if (lengths[256] == 0) return inflate_status::bad_data;  // no end-of-block code
    if (!build_table(t.litlen, lengths, litlen_count, true)) return inflate_status::bad_data;
    if (!build_table(t.distance, lengths + litlen_count, distance_count, true)) return inflate_status::bad_data;
    return inflate_status::done;
}

// The tables (about 7 KiB): kept off the stack (a child's stack is small on
// some devices); one decoder at a time, as the ZIP reader's buffer.
tables table_area;

}  // namespace

inflate_result inflate_raw(const unsigned char* input, size_t input_length, unsigned char* out_data,
                           size_t output_capacity) {
    bit_reader in{input, input_length};
    output out{out_data, output_capacity};
    inflate_result result;
    tables& t = table_area;
    for (;;) {
        if (!in.need(3)) {
            result.status = inflate_status::input_end;
            break;
        }
        bool final_block = in.take(1) != 0;
        uint32_t type = in.take(2);
        inflate_status status;
        if (type == 0) {
            status = inflate_stored(in, out);
        } else if (type == 1) {
            fixed_tables(t);
            status = inflate_codes(in, out, t);
        } else if (type == 2) {
            status = dynamic_tables(in, t);
            if (status == inflate_status::done) status = inflate_codes(in, out, t);
        } else {
            status = inflate_status::bad_data;
        }
        if (status != inflate_status::done || final_block) {
            result.status = status;
            break;
        }
    }
    result.input_used = in.used();
    result.output_length = out.length;
    return result;
}

namespace {

// CRC-32 four bytes at a time ("slicing by 4"): value[k][b] is the CRC of
// byte b followed by k zero bytes.
struct crc_table {
    uint32_t value[4][256];
};

constexpr crc_table make_crc_table() {
    crc_table t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.value[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
        for (int k = 1; k < 4; k++) t.value[k][n] = (t.value[k - 1][n] >> 8) ^ t.value[0][t.value[k - 1][n] & 0xFF];
    return t;
}

constexpr crc_table crc_values = make_crc_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t length) {
    const auto& t = crc_values.value;
    crc = ~crc;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        crc ^= static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
               static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
        crc = t[3][crc & 0xFF] ^ t[2][(crc >> 8) & 0xFF] ^ t[1][(crc >> 16) & 0xFF] ^ t[0][crc >> 24];
    }
    for (; i < length; i++) crc = t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace shelfd
