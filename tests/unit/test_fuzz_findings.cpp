// Faults that the fuzz targets (fuzz/) found, each kept as a test. The
// inputs that found them are also in the seed corpora under fuzz/corpus/.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file_stream.h"
#include "request/path_clean.h"
#include "request/request_record.h"
#include "request/route.h"
#include "server/config.h"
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

// fuzz_request_head: the name after the access prefix is a cut of the
// cleaned name and may begin with "./". '/P../..' left "./.." after the skipped
// byte, which none of the three illegal forms matches, so the parent of the
// data directory was looked up (and answered with a redirect).
TEST(FuzzFindings, ClimbsAboveStart) {
    for (const char* name : {"..", "../x", "./..", "./../x", "a/../..", "/..", "a/./../../b", "./a/../.."})
        EXPECT_TRUE(climbs_above_start(name)) << name;
    for (const char* name : {"", ".", "./", "a", "a/..", "ab/..", "./a/..", "a/b/../..", "...", "..a",
                             "a/..b", "./.", "/x"})
        EXPECT_FALSE(climbs_above_start(name)) << name;
}

class FuzzFindingsRoute : public ::testing::Test {
protected:
    std::string dir;
    std::string old_cwd;
    char path[200];

    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                            "/fuzz_findings_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        ASSERT_EQ(mkdir((dir + "/data").c_str(), 0755), 0);
        FILE* f = fopen((dir + "/data/book.epub").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("book", f);
        fclose(f);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir((dir + "/data").c_str()), 0);
        memcpy(path_insert, "0123456789ABCDEF", path_insert_digits + 1);
        memset(&sb, 0, sizeof sb);
    }

    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        unlink((dir + "/data/book.epub").c_str());
        rmdir((dir + "/data").c_str());
        rmdir(dir.c_str());
        memset(path_insert, 0, sizeof path_insert);
    }

    // Routes a decoded request path as process_request does.
    route_decision route(const char* url_path) {
        reset_request_record();
        snprintf(path, sizeof path, "%s", url_path);
        req.url_path = path;
        route_decision checked = check_request_path();
        if (checked.kind != ROUTE_CONTINUE) return checked;
        return route_target(0);
    }
};

TEST_F(FuzzFindingsRoute, DotSlashParentAfterPrefixIsIllegal) {
    // The byte after the prefix is skipped unexamined, leaving "./..".
    for (const char* url : {"/0123456789ABCDEF../..", "/x.0123456789ABCDEFy./..", "/a0123456789ABCDEF%./.."}) {
        route_decision d = route(url);
        EXPECT_EQ(d.kind, ROUTE_FAIL) << url;
        EXPECT_EQ(d.status, 400) << url;
        EXPECT_STREQ(d.text, "Illegal filename.") << url;
    }
    // Names that stay inside are still served.
    route_decision d = route("/0123456789ABCDEFx./book.epub");
    EXPECT_EQ(d.kind, ROUTE_SERVE_FILE);
    EXPECT_STREQ(req.file_name, "./book.epub");
    d = route("/0123456789ABCDEF/book.epub/..");
    EXPECT_EQ(d.kind, ROUTE_FAIL);
    EXPECT_EQ(d.status, 404);  // "book.epub/.." is no directory
}

}  // namespace
