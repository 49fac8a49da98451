// A file stream over a real file whose bytes encode their offsets, driven by
// a random sequence of seeks, sequential reads and positioned reads. Every
// byte delivered must be the file's byte at that offset, and no read may
// deliver more than was asked or more than is left.
//
// Input: one mode byte (bit 0: the error state), then operations of 9 bytes
// each: one operation byte and 8 bytes that pick the offset and the count.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file/file_stream.h"
#include "fuzz_support.h"
#include "server/error_state.h"

namespace {

// Three full windows and a part: hits, refills and reads across the end.
constexpr int64_t file_size = 3 * stream_window_min + 1234;
std::string file_path;

unsigned char byte_at(int64_t offset) {
    uint64_t x = static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned char>((x >> 56) ^ (x >> 23));
}

struct op_reader {
    const uint8_t* data;
    size_t size;
    size_t at;

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t word() {
        uint64_t value = 0;
        for (int i = 0; i < 8; i++) value = value << 8 | byte();
        return value;
    }
};

// Offsets worth trying: window and file edges, far away, negative, the top
// of the 64-bit range.
int64_t pick_offset(uint64_t word) {
    int64_t small = static_cast<int64_t>(word >> 8 & 0xFFFF);
    switch (word & 15) {
    case 0: return small % (file_size + 100);
    case 1: return stream_window_min - 16 + small % 32;
    case 2: return 2 * stream_window_min - 16 + small % 32;
    case 3: return file_size - 64 + small % 128;
    case 4: return static_cast<int64_t>(word >> 4) % (file_size + 1);
    case 5: return INT64_MAX - small;
    case 6: return INT64_MIN + small;
    case 7: return -small - 1;
    case 8: return static_cast<int64_t>(word);
    case 9: return (int64_t{1} << 32) + small;  // past 4 GiB: must not wrap to 32 bits
    default: return static_cast<int64_t>(word >> 8) % (file_size + 1);
    }
}

int pick_count(uint64_t word) {
    uint64_t value = word >> 40;
    switch (word >> 32 & 7) {
    case 0: return 0;
    case 1: return static_cast<int>(value % 64);
    case 2: return static_cast<int>(value % 30001);
    case 3: return stream_window_min - 8 + static_cast<int>(value % 16);
    case 4: return static_cast<int>(value % (2 * stream_window_min + 1));
    case 5: return -1 - static_cast<int>(value % 4);  // outside the contract: must not crash
    default: return static_cast<int>(value % 200);
    }
}

void check_bytes(const char* got, int64_t offset, int count) {
    for (int i = 0; i < count; i++) {
        if (static_cast<unsigned char>(got[i]) != byte_at(offset + i)) {
            fprintf(stderr, "byte %d of a read at %" PRId64 " is wrong\n", i, offset);
            FUZZ_CHECK(static_cast<unsigned char>(got[i]) == byte_at(offset + i));
        }
    }
}

// Bytes a read of count at offset must deliver: what the file holds there.
int64_t expected_count(int64_t offset, int count) {
    if (offset < 0 || offset >= file_size || count <= 0) return 0;
    int64_t left = file_size - offset;
    return left < count ? left : count;
}

bool window_covers(const file_stream* s, int64_t offset, int count) {
    __int128 first = offset, last = static_cast<__int128>(offset) + count;
    return first >= s->window_offset && last <= static_cast<__int128>(s->window_offset) + s->window_length;
}

void check_window(const file_stream* s) {
    FUZZ_CHECK(s->window_length >= 0);
    FUZZ_CHECK(s->window_length <= s->window_capacity);
    FUZZ_CHECK(s->window_offset >= 0);
    FUZZ_CHECK(s->window_length == 0 || s->window_offset + s->window_length <= file_size);
}

void positioned_read(file_stream* s, int64_t offset, int count) {
    size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    std::vector<char> destination(room);  // exactly sized for ASan
    bool hit = count >= 0 && window_covers(s, offset, count);
    uint64_t reads_before = s->file_reads;
    int64_t window_before = s->window_offset;
    int32_t length_before = s->window_length;

    int got = stream_read_at(s, destination.data(), offset, count);

    if (count < 0) {
        FUZZ_CHECK(got == -1);
        return;
    }
    if (hit) {
        FUZZ_CHECK(got == count);
        FUZZ_CHECK(s->file_reads == reads_before);
    } else if (offset < 0) {
        // No file offset below 0: the seek fails and the window stays.
        FUZZ_CHECK(got == -1);
        FUZZ_CHECK(s->window_offset == window_before && s->window_length == length_before);
    } else if (got >= 0) {
        FUZZ_CHECK(s->file_reads == reads_before + 1);
        FUZZ_CHECK(s->window_offset == offset);
        FUZZ_CHECK(got == expected_count(offset, count));
    } else {
        // Only a seek beyond what the file system allows may fail here.
        FUZZ_CHECK(offset > file_size);
    }
    FUZZ_CHECK(got <= count);
    if (got > 0) check_bytes(destination.data(), offset, got);
    check_window(s);
}

void sequential_read(file_stream* s, int n) {
    size_t room = n > 0 ? static_cast<size_t>(n) : 1;
    std::vector<char> destination(room);
    int64_t position = s->position;

    int got = stream_read(s, destination.data(), n);

    if (position < 0 && n > 0) {
        // Counted from below 0 there is always something left, but no
        // descriptor offset below 0: a failure that leaves the position.
        FUZZ_CHECK(got == -1);
        FUZZ_CHECK(s->position == position);
        return;
    }
    FUZZ_CHECK(got >= 0);
    FUZZ_CHECK(got <= (n > 0 ? n : 0));
    FUZZ_CHECK(got == expected_count(position, n));
    FUZZ_CHECK(s->position == position + got);
    if (got > 0) check_bytes(destination.data(), position, got);
    check_window(s);
}

// In the error state every sequential read delivers the whole error text.
void error_state_read(file_stream* s, int n) {
    char destination[error_text_max + 1];
    int64_t position = s->position;
    int got = stream_read(s, destination, n);
    size_t length = strlen(my_err_str);
    FUZZ_CHECK(got == static_cast<int>(length));
    FUZZ_CHECK(memcmp(destination, my_err_str, length + 1) == 0);
    __int128 moved = static_cast<__int128>(position) + got;
    FUZZ_CHECK(s->position == (moved > INT64_MAX ? INT64_MAX : static_cast<int64_t>(moved)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& dir = fuzz_support::make_scratch_dir("fuzz_file_stream");
    std::string bytes(static_cast<size_t>(file_size), '\0');
    for (int64_t i = 0; i < file_size; i++) bytes[static_cast<size_t>(i)] = static_cast<char>(byte_at(i));
    file_path = dir + "/offsets.bin";
    fuzz_support::write_file(file_path, bytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    op_reader in{data, size, 0};
    bool error_state = (in.byte() & 1) != 0;
    if (error_state) set_startup_error("4002: chdir");

    file_stream* s = stream_open(file_path.c_str());
    FUZZ_CHECK(s != nullptr);
    if (!error_state) {
        FUZZ_CHECK(s->content_size == file_size);
        FUZZ_CHECK(s->position == 0 && s->window_length == 0);
    }

    for (int ops = 0; in.more() && ops < 64; ops++) {
        uint8_t op = in.byte();
        uint64_t word = in.word();
        int64_t offset = pick_offset(word);
        int count = pick_count(word);
        switch (op % 4) {
        case 0:
            stream_seek(s, offset);
            FUZZ_CHECK(s->position == offset);
            break;
        case 1:
        case 2:
            if (error_state)
                error_state_read(s, count);
            else
                sequential_read(s, count);
            break;
        case 3:
            if (!error_state) positioned_read(s, offset, count);
            break;
        }
    }

    stream_close(s);
    if (error_state) {
        free(my_err_str);
        my_err_str = nullptr;
    }
    return 0;
}
