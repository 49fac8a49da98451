// Faults that the fuzz targets (fuzz/) found, each kept as a test. The
// inputs that found them are also in the seed corpora under fuzz/corpus/.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file_stream.h"
#include "request/route.h"
#include "server/error_state.h"

namespace {

bool has_control_byte(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// fuzz_request_head: a query with a control byte other than CR, LF or tab
// (say 0x1F) went into the redirect's Location line as it was.
TEST(FuzzFindings, LocationLineEncodesControlBytesOfQuery) {
    char line[10000];
    format_location_line("/P/dir", "x=/\x1f" "dir\x01\x7f" "end", line, sizeof line);
    EXPECT_FALSE(has_control_byte(line)) << line;
    EXPECT_STREQ(line, "Location: /P/dir/?x=/%1Fdir%01%7Fend");

    // An ordinary query still goes back byte for byte, escapes included.
    format_location_line("/P/dir", "x=1&y=%41+z", line, sizeof line);
    EXPECT_STREQ(line, "Location: /P/dir/?x=1&y=%41+z");

    // Non-ASCII bytes are no control bytes and stay as received.
    format_location_line("/P/dir", "q=\xc3\xa9", line, sizeof line);
    EXPECT_STREQ(line, "Location: /P/dir/?q=\xc3\xa9");
}

// The whole road of a request head with such a query: the 302's extra header
// is one clean line.
TEST(FuzzFindings, LocationLineNeverHoldsControlBytes) {
    char line[64];
    for (int c = 1; c < 256; c++) {
        char query[4] = {'a', static_cast<char>(c), 'b', '\0'};
        format_location_line("/d", query, line, sizeof line);
        EXPECT_FALSE(has_control_byte(line)) << "byte " << c;
    }
}

class FuzzFindingsErrorState : public ::testing::Test {
protected:
    void SetUp() override { set_startup_error("4002: chdir"); }
    void TearDown() override {
        free(my_err_str);
        my_err_str = nullptr;
    }
};

// fuzz_file_stream: in the error state, a read after a seek far below 0 took
// INT64_MAX - position, a signed overflow (the sanitizer build stops there).
// The position moves by the text's length, and saturates at the top.
TEST_F(FuzzFindingsErrorState, ReadAfterSeekFarBelowZero) {
    file_stream* stream = stream_open("not opened in the error state");
    ASSERT_NE(stream, nullptr);
    char buffer[error_text_max + 1];

    stream_seek(stream, INT64_MIN);
    EXPECT_EQ(stream_read(stream, buffer, 5), 17);
    EXPECT_STREQ(buffer, "ERROR:4002: chdir");
    EXPECT_EQ(stream->position, INT64_MIN + 17);

    stream_seek(stream, -1);
    EXPECT_EQ(stream_read(stream, buffer, 5), 17);
    EXPECT_EQ(stream->position, 16);

    stream_seek(stream, INT64_MAX - 5);
    EXPECT_EQ(stream_read(stream, buffer, 5), 17);
    EXPECT_EQ(stream->position, INT64_MAX);
    stream_close(stream);
}

}  // namespace
