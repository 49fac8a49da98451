// File stream: window hits and refills, sequential reads, 64-bit offsets
// and read failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file_stream.h"
#include "stream_open.h"
#include "support.h"

using namespace shelfd;
using test_support::offset_bytes;

namespace {

constexpr int64_t gib = int64_t{1} << 30;

// Opens path as the answer path does: the size from the opened file.
bool open_for_reading(file_stream& stream, const char* path) {
    struct stat opened;
    return stream_open(stream, path, opened);
}

// The fixtures hold test_support::offset_byte(i) at every offset i, so any
// read from the wrong place (shifted, truncated to 32 bits) gives other bytes.
class FileStreamTest : public ::testing::Test {
protected:
    test_support::temp_dir dir{"shelfd-stream"};

    // A file of size bytes of the offset pattern.
    std::string make_pattern_file(const char* name, size_t size) {
        std::string path = dir / name;
        test_support::write_file(path, offset_bytes(0, size));
        return path;
    }

    void open_pattern(file_stream& stream, const char* name, size_t size) {
        ASSERT_TRUE(open_for_reading(stream, make_pattern_file(name, size).c_str()));
    }
};

// Reads count bytes at offset; result receives what stream_read_at returned.
std::string read_at(file_stream& stream, int64_t offset, int count, int* result) {
    std::string bytes(static_cast<size_t>(count), '\0');
    *result = stream_read_at(stream, bytes.data(), offset, count);
    bytes.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return bytes;
}

TEST_F(FileStreamTest, OpenTakesTheSize) {
    std::string path = make_pattern_file("ten", 10);
    file_stream stream;
    ASSERT_TRUE(open_for_reading(stream, path.c_str()));
    EXPECT_TRUE(stream.fd.valid());
    EXPECT_EQ(stream.content_size, 10);
    EXPECT_EQ(stream.position, 0);
    EXPECT_EQ(stream.window, nullptr);
    EXPECT_EQ(stream.window_length, 0);
    EXPECT_EQ(stream.file_reads, 0u);
    int flags = fcntl(stream.fd.get(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);

    file_stream missing;
    EXPECT_FALSE(open_for_reading(missing, (dir / "missing").c_str()));
    EXPECT_FALSE(missing.fd.valid());
    EXPECT_EQ(missing.content_size, 0);
}

// The stream owns its descriptor: it is closed when the stream goes.
TEST_F(FileStreamTest, DescriptorIsClosedWithTheStream) {
    std::string path = make_pattern_file("f", 10);
    int fd = -1;
    {
        file_stream stream;
        ASSERT_TRUE(open_for_reading(stream, path.c_str()));
        fd = stream.fd.get();
        ASSERT_NE(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FileStreamTest, SameRangeTwiceIsServedFromWindow) {
    file_stream stream;
    open_pattern(stream, "f", 100000);
    int result = 0;
    EXPECT_EQ(read_at(stream, 5000, 300, &result), offset_bytes(5000, 300));
    EXPECT_EQ(stream.file_reads, 1u);
    EXPECT_EQ(read_at(stream, 5000, 300, &result), offset_bytes(5000, 300));
    EXPECT_EQ(result, 300);
    EXPECT_EQ(stream.file_reads, 1u);
}

// After a refill at 0 the window covers bytes [0, 65536) of a larger file.
// A read is a hit exactly when its whole range lies inside; a miss refills
// from the requested offset, not from the window's end.
TEST_F(FileStreamTest, HitOnlyWhenWholeRangeInsideWindow) {
    struct window_case {
        int64_t offset;
        int count;
        bool hit;
        const char* note;
    };
    const window_case cases[] = {
        {30000, 30000, true, "second 30000-byte piece"},
        {40000, 30000, false, "ends past byte 65535"},
        {0, 65536, true, "the whole window"},
        {65535, 1, true, "last byte"},
        {65536, 1, false, "first byte after the window"},
        {35536, 30000, true, "ends exactly at the window's end"},
        {35537, 30000, false, "ends one byte past the window"},
        {65535, 2, false, "straddles the window's end"},
    };
    std::string path = make_pattern_file("f", 200000);
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.note);
        file_stream stream;
        ASSERT_TRUE(open_for_reading(stream, path.c_str()));
        int result = 0;
        read_at(stream, 0, 1, &result);
        ASSERT_EQ(stream.window_length, 65536);
        ASSERT_EQ(stream.file_reads, 1u);

        EXPECT_EQ(read_at(stream, c.offset, c.count, &result), offset_bytes(c.offset, c.count));
        EXPECT_EQ(result, c.count);
        EXPECT_EQ(stream.file_reads, c.hit ? 1u : 2u);
        EXPECT_EQ(stream.window_offset, c.hit ? 0 : c.offset);
        EXPECT_EQ(stream.window_length, 65536);
    }
}

TEST_F(FileStreamTest, MissBeforeWindowRefillsFromOffset) {
    file_stream stream;
    open_pattern(stream, "f", 200000);
    int result = 0;
    read_at(stream, 40000, 10, &result);
    EXPECT_EQ(read_at(stream, 39999, 10, &result), offset_bytes(39999, 10));
    EXPECT_EQ(stream.file_reads, 2u);
    EXPECT_EQ(stream.window_offset, 39999);
}

TEST_F(FileStreamTest, CountAboveWindowSizeIsReadInOneCall) {
    file_stream stream;
    open_pattern(stream, "f", 200000);
    int result = 0;
    EXPECT_EQ(read_at(stream, 1000, 2 * 65536, &result), offset_bytes(1000, 2 * 65536));
    EXPECT_EQ(result, 2 * 65536);
    EXPECT_EQ(stream.file_reads, 1u);
    EXPECT_EQ(stream.window_length, 2 * 65536);
    EXPECT_EQ(stream.window_capacity, 2 * 65536);

    // The larger block is kept for later smaller refills.
    EXPECT_EQ(read_at(stream, 190000, 100, &result), offset_bytes(190000, 100));
    EXPECT_EQ(stream.window_capacity, 2 * 65536);
    EXPECT_EQ(stream.window_length, 10000);
}

TEST_F(FileStreamTest, TenByteFileDeliversTenThenZero) {
    file_stream stream;
    open_pattern(stream, "ten", 10);
    std::string bytes(30000, '\0');
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 10);
    EXPECT_EQ(bytes.substr(0, 10), offset_bytes(0, 10));
    EXPECT_EQ(stream.window_length, 10);
    EXPECT_EQ(stream.position, 10);
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 0);
    EXPECT_EQ(stream.position, 10);
    EXPECT_EQ(stream.file_reads, 1u);
}

TEST_F(FileStreamTest, NothingLeftOrNothingAskedTouchesNoFile) {
    struct read_case {
        int64_t position;
        int n;
        const char* note;
    };
    const read_case cases[] = {
        {1000, 0, "n 0"},
        {0, 0, "n 0 at the start"},
        {5000, 100, "at the size"},
        {5001, 100, "one past the size"},
        {INT64_MAX, 100, "at INT64_MAX"},
        {INT64_MAX, INT_MAX, "INT64_MAX with the largest n"},
        // From fuzzing: reads after a seek to either end of the offsets,
        // where the arithmetic on the position once overflowed.
        {INT64_MAX - 5, 5, "just below INT64_MAX"},
        {INT64_MIN, 0, "n 0 far below 0"},
    };
    std::string path = make_pattern_file("f", 5000);
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.note);
        file_stream stream;
        ASSERT_TRUE(open_for_reading(stream, path.c_str()));
        stream_seek(stream, c.position);
        char byte = 'x';
        EXPECT_EQ(stream_read(stream, &byte, c.n), 0);
        EXPECT_EQ(stream.position, c.position);
        EXPECT_EQ(stream.file_reads, 0u);
        EXPECT_EQ(byte, 'x');
    }
}

// 30000-byte pieces against 65536-byte refills: a file read at 0, 60000,
// 120000, ... (every second piece); the bytes come out exactly as stored.
TEST_F(FileStreamTest, SequentialPiecesReadEverySecondPieceFromFile) {
    const size_t size = 5 * 65536 + 123;
    file_stream stream;
    open_pattern(stream, "f", size);
    std::string all;
    std::string piece(30000, '\0');
    for (int k = 0;; k++) {
        SCOPED_TRACE(k);
        int got = stream_read(stream, piece.data(), 30000);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        all.append(piece, 0, static_cast<size_t>(got));
        EXPECT_EQ(stream.file_reads, static_cast<uint64_t>(k / 2 + 1));
        EXPECT_EQ(stream.window_offset, int64_t{k / 2} * 60000);
    }
    EXPECT_EQ(all, offset_bytes(0, size));
    EXPECT_EQ(stream.position, static_cast<int64_t>(size));
}

// Offsets far outside the file, where offset + count or a difference of
// offsets would pass the int64 range. None may be taken for a window hit.
TEST_F(FileStreamTest, ExtremeOffsetsAreNeverWindowHits) {
    const int64_t offsets[] = {INT64_MAX, INT64_MAX - 10, INT64_MAX - 65536, -1, INT64_MIN,
                               INT64_MIN + 10};
    std::string path = make_pattern_file("f", 100000);
    for (int64_t offset : offsets) {
        SCOPED_TRACE(offset);
        file_stream stream;
        ASSERT_TRUE(open_for_reading(stream, path.c_str()));
        int result = 0;
        read_at(stream, 0, 1, &result);
        std::string bytes(100, 'x');
        result = stream_read_at(stream, bytes.data(), offset, 100);
        // Past the end a positioned read may succeed and deliver nothing; a
        // negative offset cannot be positioned at all.
        EXPECT_TRUE(result == 0 || result == -1) << result;
        if (offset < 0) {
            EXPECT_EQ(result, -1);
        }
        EXPECT_EQ(bytes, std::string(100, 'x'));
    }
}

TEST_F(FileStreamTest, NegativePositionFailsWithoutMoving) {
    const int64_t positions[] = {
        -1,
        INT64_MIN,
        // From fuzzing: a read after a seek far below 0 once took
        // INT64_MAX - position, a signed overflow.
        INT64_MIN + 17,
        INT64_MIN + 1,
    };
    std::string path = make_pattern_file("f", 1000);
    for (int64_t position : positions) {
        SCOPED_TRACE(position);
        file_stream stream;
        ASSERT_TRUE(open_for_reading(stream, path.c_str()));
        stream_seek(stream, position);
        char bytes[100];
        EXPECT_EQ(stream_read(stream, bytes, 100), -1);
        EXPECT_EQ(stream.position, position);
        // Nothing moved: the same read fails the same way.
        EXPECT_EQ(stream_read(stream, bytes, 5), -1);
        EXPECT_EQ(stream.position, position);
    }
}

// A descriptor that can be positioned but not read (a directory): the read
// fails, the window is emptied and the position stays.
TEST_F(FileStreamTest, FailedReadEmptiesWindow) {
    file_stream stream;
    open_pattern(stream, "f", 100000);
    std::string bytes(30000, '\0');
    ASSERT_EQ(stream_read(stream, bytes.data(), 30000), 30000);
    ASSERT_EQ(stream.window_length, 65536);

    int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    stream.fd.reset(dir_fd);

    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 30000) << "still a window hit";
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), -1);
    EXPECT_EQ(stream.window_length, 0);
    EXPECT_EQ(stream.position, 60000);
    EXPECT_EQ(stream.file_reads, 2u);
}

// A descriptor that cannot even be positioned: the read fails before any
// byte moves, and the window keeps its bytes and still serves hits.
TEST_F(FileStreamTest, FailedPositioningKeepsWindow) {
    file_stream stream;
    open_pattern(stream, "f", 100000);
    int result = 0;
    read_at(stream, 1000, 10, &result);
    stream.fd.reset();

    std::string bytes(10, 'x');
    EXPECT_EQ(stream_read_at(stream, bytes.data(), 90000, 10), -1);
    EXPECT_EQ(bytes, std::string(10, 'x'));
    EXPECT_EQ(stream.window_offset, 1000);
    EXPECT_EQ(stream.window_length, 65536);
    EXPECT_EQ(read_at(stream, 2000, 100, &result), offset_bytes(2000, 100));
    EXPECT_EQ(stream.file_reads, 1u);
}

// 5 GiB sparse file with markers near 4.5 GiB: offsets above 4 GiB reach the
// right bytes (a 32-bit cut would land in the zero-filled hole at 512 MiB).
TEST_F(FileStreamTest, SparseFileAboveFourGiB) {
    const int64_t size = 5 * gib;
    const int64_t marker_at = 4 * gib + gib / 2;
    const size_t marker_length = 64;
    std::string path = dir / "sparse";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, size) != 0) {
        close(fd);
        GTEST_SKIP() << "no 5 GiB sparse file on this file system";
    }
    std::string marker = offset_bytes(static_cast<uint64_t>(marker_at), marker_length);
    ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), marker_at),
              static_cast<ssize_t>(marker_length));
    const char tail[] = "END";
    ASSERT_EQ(pwrite(fd, tail, 3, size - 3), 3);
    close(fd);

    file_stream stream;
    ASSERT_TRUE(open_for_reading(stream, path.c_str()));
    EXPECT_EQ(stream.content_size, size);

    // Sequential read across the marker: zeros of the hole, then the marker.
    stream_seek(stream, marker_at - 16);
    std::string bytes(30000, '\0');
    ASSERT_EQ(stream_read(stream, bytes.data(), 30000), 30000);
    EXPECT_EQ(bytes.substr(0, 16), std::string(16, '\0'));
    EXPECT_EQ(bytes.substr(16, marker_length), marker);
    EXPECT_EQ(stream.position, marker_at - 16 + 30000);
    EXPECT_EQ(stream.window_offset, marker_at - 16);

    // Directly at the marker: a window hit.
    int result = 0;
    EXPECT_EQ(read_at(stream, marker_at + 8, 8, &result),
              offset_bytes(static_cast<uint64_t>(marker_at + 8), 8));
    EXPECT_EQ(stream.file_reads, 1u);

    // The last bytes, then nothing.
    stream_seek(stream, size - 3);
    ASSERT_EQ(stream_read(stream, bytes.data(), 30000), 3);
    EXPECT_EQ(bytes.substr(0, 3), "END");
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 0);
    EXPECT_EQ(stream.position, size);
}

}  // namespace
