// File stream: window hits and refills, sequential reads, 64-bit offsets,
// read failures and the error state.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file/file_stream.h"
#include "server/error_state.h"

namespace {

constexpr int64_t gib = int64_t{1} << 30;

// Byte stored at file offset i in the fixtures: a hash of the offset, so any
// read from the wrong place (shifted, truncated to 32 bits) gives other bytes.
char pattern_byte(int64_t i) {
    return static_cast<char>((static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull) >> 56);
}

std::vector<char> pattern_bytes(int64_t offset, int64_t count) {
    std::vector<char> bytes(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; i++) bytes[static_cast<size_t>(i)] = pattern_byte(offset + i);
    return bytes;
}

class FileStreamTest : public ::testing::Test {
protected:
    std::string dir;
    std::vector<std::string> files;

    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                            "/file_stream_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }

    void TearDown() override {
        for (const std::string& name : files) unlink(name.c_str());
        rmdir(dir.c_str());
        // The error state never ends in the server; tests end it by hand.
        free(my_err_str);
        my_err_str = nullptr;
    }

    std::string path_of(const char* name) {
        std::string path = dir + "/" + name;
        files.push_back(path);
        return path;
    }

    // A file of size bytes holding pattern_byte(i) at every offset i.
    std::string make_pattern_file(const char* name, int64_t size) {
        std::string path = path_of(name);
        std::vector<char> bytes = pattern_bytes(0, size);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(size));
        close(fd);
        return path;
    }

    file_stream* open_pattern(const char* name, int64_t size) {
        file_stream* stream = stream_open(make_pattern_file(name, size).c_str());
        EXPECT_NE(stream, nullptr);
        return stream;
    }
};

std::vector<char> read_at(file_stream* stream, int64_t offset, int count, int* result) {
    std::vector<char> bytes(static_cast<size_t>(count));
    *result = stream_read_at(stream, bytes.data(), offset, count);
    bytes.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return bytes;
}

TEST_F(FileStreamTest, OpenTakesSizeAndCopiesName) {
    std::string path = make_pattern_file("ten", 10);
    file_stream* stream = stream_open(path.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(stream->fd, 0);
    EXPECT_EQ(stream->content_size, 10);
    EXPECT_EQ(stream->position, 0);
    EXPECT_EQ(stream->window, nullptr);
    EXPECT_EQ(stream->window_length, 0);
    EXPECT_EQ(stream->file_reads, 0u);
    ASSERT_NE(stream->path, nullptr);
    EXPECT_NE(stream->path, path.c_str());
    EXPECT_STREQ(stream->path, path.c_str());
    int flags = fcntl(stream->fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    stream_close(stream);

    EXPECT_EQ(stream_open(path_of("missing").c_str()), nullptr);
}

TEST_F(FileStreamTest, SameRangeTwiceIsServedFromWindow) {
    file_stream* stream = open_pattern("f", 100000);
    int result = 0;
    EXPECT_EQ(read_at(stream, 5000, 300, &result), pattern_bytes(5000, 300));
    EXPECT_EQ(stream->file_reads, 1u);
    EXPECT_EQ(read_at(stream, 5000, 300, &result), pattern_bytes(5000, 300));
    EXPECT_EQ(result, 300);
    EXPECT_EQ(stream->file_reads, 1u);
    stream_close(stream);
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
        file_stream* stream = stream_open(path.c_str());
        ASSERT_NE(stream, nullptr);
        int result = 0;
        read_at(stream, 0, 1, &result);
        ASSERT_EQ(stream->window_length, 65536);
        ASSERT_EQ(stream->file_reads, 1u);

        EXPECT_EQ(read_at(stream, c.offset, c.count, &result), pattern_bytes(c.offset, c.count));
        EXPECT_EQ(result, c.count);
        EXPECT_EQ(stream->file_reads, c.hit ? 1u : 2u);
        EXPECT_EQ(stream->window_offset, c.hit ? 0 : c.offset);
        EXPECT_EQ(stream->window_length, 65536);
        stream_close(stream);
    }
}

TEST_F(FileStreamTest, MissBeforeWindowRefillsFromOffset) {
    file_stream* stream = open_pattern("f", 200000);
    int result = 0;
    read_at(stream, 40000, 10, &result);
    EXPECT_EQ(read_at(stream, 39999, 10, &result), pattern_bytes(39999, 10));
    EXPECT_EQ(stream->file_reads, 2u);
    EXPECT_EQ(stream->window_offset, 39999);
    stream_close(stream);
}

TEST_F(FileStreamTest, CountAboveWindowSizeIsReadInOneCall) {
    file_stream* stream = open_pattern("f", 200000);
    int result = 0;
    EXPECT_EQ(read_at(stream, 1000, 2 * 65536, &result), pattern_bytes(1000, 2 * 65536));
    EXPECT_EQ(result, 2 * 65536);
    EXPECT_EQ(stream->file_reads, 1u);
    EXPECT_EQ(stream->window_length, 2 * 65536);
    EXPECT_EQ(stream->window_capacity, 2 * 65536);

    // The larger block is kept for later smaller refills.
    EXPECT_EQ(read_at(stream, 190000, 100, &result), pattern_bytes(190000, 100));
    EXPECT_EQ(stream->window_capacity, 2 * 65536);
    EXPECT_EQ(stream->window_length, 10000);
    stream_close(stream);
}

TEST_F(FileStreamTest, TenByteFileDeliversTenThenZero) {
    file_stream* stream = open_pattern("ten", 10);
    std::vector<char> bytes(30000);
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 10);
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + 10), pattern_bytes(0, 10));
    EXPECT_EQ(stream->window_length, 10);
    EXPECT_EQ(stream->position, 10);
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 0);
    EXPECT_EQ(stream->position, 10);
    EXPECT_EQ(stream->file_reads, 1u);
    stream_close(stream);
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
    };
    std::string path = make_pattern_file("f", 5000);
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.note);
        file_stream* stream = stream_open(path.c_str());
        ASSERT_NE(stream, nullptr);
        stream_seek(stream, c.position);
        char byte = 'x';
        EXPECT_EQ(stream_read(stream, &byte, c.n), 0);
        EXPECT_EQ(stream->position, c.position);
        EXPECT_EQ(stream->file_reads, 0u);
        EXPECT_EQ(byte, 'x');
        stream_close(stream);
    }
}

// 30000-byte pieces against 65536-byte refills: a file read at 0, 60000,
// 120000, ... (every second piece); the bytes come out exactly as stored.
TEST_F(FileStreamTest, SequentialPiecesReadEverySecondPieceFromFile) {
    const int64_t size = 5 * 65536 + 123;
    file_stream* stream = open_pattern("f", size);
    std::vector<char> all;
    std::vector<char> piece(30000);
    for (int k = 0;; k++) {
        SCOPED_TRACE(k);
        int got = stream_read(stream, piece.data(), 30000);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        all.insert(all.end(), piece.begin(), piece.begin() + got);
        EXPECT_EQ(stream->file_reads, static_cast<uint64_t>(k / 2 + 1));
        EXPECT_EQ(stream->window_offset, int64_t{k / 2} * 60000);
    }
    EXPECT_EQ(all, pattern_bytes(0, size));
    EXPECT_EQ(stream->position, size);
    stream_close(stream);
}

// Offsets far outside the file, where offset + count or a difference of
// offsets would pass the int64 range. None may be taken for a window hit.
TEST_F(FileStreamTest, ExtremeOffsetsAreNeverWindowHits) {
    const int64_t offsets[] = {INT64_MAX, INT64_MAX - 10, INT64_MAX - 65536, -1, INT64_MIN,
                               INT64_MIN + 10};
    std::string path = make_pattern_file("f", 100000);
    for (int64_t offset : offsets) {
        SCOPED_TRACE(offset);
        file_stream* stream = stream_open(path.c_str());
        ASSERT_NE(stream, nullptr);
        int result = 0;
        read_at(stream, 0, 1, &result);
        std::vector<char> bytes(100, 'x');
        result = stream_read_at(stream, bytes.data(), offset, 100);
        // Past the end a seek may succeed and the read deliver nothing; a
        // negative offset cannot be sought at all.
        EXPECT_TRUE(result == 0 || result == -1) << result;
        if (offset < 0) {
            EXPECT_EQ(result, -1);
        }
        EXPECT_EQ(bytes, std::vector<char>(100, 'x'));
        stream_close(stream);
    }
}

TEST_F(FileStreamTest, NegativePositionFailsWithoutMoving) {
    const int64_t positions[] = {-1, INT64_MIN};
    std::string path = make_pattern_file("f", 1000);
    for (int64_t position : positions) {
        SCOPED_TRACE(position);
        file_stream* stream = stream_open(path.c_str());
        ASSERT_NE(stream, nullptr);
        stream_seek(stream, position);
        char bytes[100];
        EXPECT_EQ(stream_read(stream, bytes, 100), -1);
        EXPECT_EQ(stream->position, position);
        stream_close(stream);
    }
}

// A descriptor that can be positioned but not read (a directory): the read
// fails, the window is emptied and the position stays.
TEST_F(FileStreamTest, FailedReadEmptiesWindow) {
    file_stream* stream = open_pattern("f", 100000);
    std::vector<char> bytes(30000);
    ASSERT_EQ(stream_read(stream, bytes.data(), 30000), 30000);
    ASSERT_EQ(stream->window_length, 65536);

    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    close(stream->fd);
    stream->fd = dir_fd;

    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 30000) << "still a window hit";
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), -1);
    EXPECT_EQ(stream->window_length, 0);
    EXPECT_EQ(stream->position, 60000);
    EXPECT_EQ(stream->file_reads, 2u);
    stream_close(stream);
}

// A descriptor that cannot even be positioned: the seek fails before any
// read, and the window keeps its bytes and still serves hits.
TEST_F(FileStreamTest, FailedSeekKeepsWindow) {
    file_stream* stream = open_pattern("f", 100000);
    int result = 0;
    read_at(stream, 1000, 10, &result);
    close(stream->fd);
    stream->fd = -1;

    std::vector<char> bytes(10, 'x');
    EXPECT_EQ(stream_read_at(stream, bytes.data(), 90000, 10), -1);
    EXPECT_EQ(bytes, std::vector<char>(10, 'x'));
    EXPECT_EQ(stream->window_offset, 1000);
    EXPECT_EQ(stream->window_length, 65536);
    EXPECT_EQ(read_at(stream, 2000, 100, &result), pattern_bytes(2000, 100));
    EXPECT_EQ(stream->file_reads, 1u);
    stream_close(stream);
}

TEST_F(FileStreamTest, ErrorStateStreamDeliversErrorText) {
    std::string existing = make_pattern_file("f", 1000);
    set_startup_error("4002: chdir");
    const char text[] = "ERROR:4002: chdir";

    for (const std::string& name : {path_of("missing"), existing}) {
        SCOPED_TRACE(name);
        file_stream* stream = stream_open(name.c_str());
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->fd, -1);
        EXPECT_EQ(stream->path, nullptr);

        stream_seek(stream, 123456);
        for (int round = 0; round < 2; round++) {
            char buffer[128];
            memset(buffer, 'x', sizeof buffer);
            EXPECT_EQ(stream_read(stream, buffer, 5), 17);
            EXPECT_EQ(memcmp(buffer, text, sizeof text), 0);
            EXPECT_EQ(buffer[sizeof text], 'x');
            EXPECT_EQ(stream->position, 123456 + 17 * (round + 1));
        }
        EXPECT_EQ(stream->window, nullptr);
        EXPECT_EQ(stream->file_reads, 0u);
        stream_close(stream);
    }
}

// 5 GiB sparse file with markers near 4.5 GiB: offsets above 4 GiB reach the
// right bytes (a 32-bit cut would land in the zero-filled hole at 512 MiB).
TEST_F(FileStreamTest, SparseFileAboveFourGiB) {
    const int64_t size = 5 * gib;
    const int64_t marker_at = 4 * gib + gib / 2;
    const int marker_length = 64;
    std::string path = path_of("sparse");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, size) != 0) {
        close(fd);
        GTEST_SKIP() << "no 5 GiB sparse file on this file system";
    }
    std::vector<char> marker = pattern_bytes(marker_at, marker_length);
    ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), marker_at), marker_length);
    const char tail[] = "END";
    ASSERT_EQ(pwrite(fd, tail, 3, size - 3), 3);
    close(fd);

    file_stream* stream = stream_open(path.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->content_size, size);

    // Sequential read across the marker: zeros of the hole, then the marker.
    stream_seek(stream, marker_at - 16);
    std::vector<char> bytes(30000);
    ASSERT_EQ(stream_read(stream, bytes.data(), 30000), 30000);
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + 16), std::vector<char>(16, 0));
    EXPECT_EQ(std::vector<char>(bytes.begin() + 16, bytes.begin() + 16 + marker_length), marker);
    EXPECT_EQ(stream->position, marker_at - 16 + 30000);
    EXPECT_EQ(stream->window_offset, marker_at - 16);

    // Directly at the marker: a window hit.
    int result = 0;
    EXPECT_EQ(read_at(stream, marker_at + 8, 8, &result), pattern_bytes(marker_at + 8, 8));
    EXPECT_EQ(stream->file_reads, 1u);

    // The last bytes, then nothing.
    stream_seek(stream, size - 3);
    ASSERT_EQ(stream_read(stream, bytes.data(), 30000), 3);
    EXPECT_EQ(memcmp(bytes.data(), tail, 3), 0);
    EXPECT_EQ(stream_read(stream, bytes.data(), 30000), 0);
    EXPECT_EQ(stream->position, size);
    stream_close(stream);
}

}  // namespace
