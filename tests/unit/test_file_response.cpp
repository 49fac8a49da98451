// File and text answers over a socket pair whose every write arrives as one
// record: status and header lines per byte range, the body bytes and the
// pieces they are written in, HEAD, the 403 answer and the error state.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "content/type_table.h"
#include "file/file_stream.h"
#include "request/request_record.h"
#include "response/file_response.h"
#include "response/header.h"
#include "server/error_state.h"
#include "unit_support.h"

namespace {

// Byte stored at file offset i: a hash of the offset, so a body read from the
// wrong place shows.
char offset_byte(int64_t i) {
    return static_cast<char>((static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull) >> 56);
}

std::string offset_bytes(int64_t from, int64_t count) {
    std::string bytes;
    for (int64_t i = 0; i < count; i++) bytes += offset_byte(from + i);
    return bytes;
}

constexpr time_t file_time = 1000000000;
const std::string file_date = "Sun, 09 Sep 2001 01:46:40 GMT";

class FileResponse : public ::testing::Test {
protected:
    unit::temp_data_dir dir;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        prepare_type_tables();
        unit::reset_process_state();
        make_file("book.pdf", 1000);
        make_file("big.bin", 2 * body_piece_size + 10000);
        make_file("empty.txt", 0);
    }
    void TearDown() override { unit::reset_process_state(); }

    void make_file(const char* name, int64_t size) {
        ASSERT_TRUE(unit::write_file(name, offset_bytes(0, size)));
        struct timeval times[2] = {{file_time, 0}, {file_time, 0}};
        ASSERT_EQ(utimes(name, times), 0);
    }

    // The record as routing leaves it for the file.
    void target(const char* name, int method, int has_range, int64_t start, int64_t length) {
        unit::reset_process_state();
        reset_request_record();
        req.file_name = const_cast<char*>(name);
        req.method = method;
        req.has_range = has_range;
        req.range_start = start;
        req.range_length = length;
        if (my_err_str == nullptr) stat(name, &sb);
    }
};

// The header block of a file answer, with the Date masked.
std::string file_header(int status, const std::string& type, const std::string& length_line,
                        const std::string& range_line, const std::string& date = file_date) {
    std::string block = "HTTP/1.1 " + std::to_string(status) +
                        (status == 206 ? " Partial content" : " Ok") +
                        "\r\nServer: Brisquel Technology Corp.\r\nDate: *\r\n";
    block += "Content-Type: " + type + "\r\n";
    if (!length_line.empty()) block += "Content-Length: " + length_line + "\r\n";
    if (!range_line.empty()) block += "Content-Range: bytes " + range_line + "\r\n";
    return block + "Last-Modified: " + date + "\r\nConnection: close\r\n\r\n";
}

struct range_case {
    int has_range;
    int64_t start;
    int64_t length;  // as parsing and routing leave it
    int status;
    std::string length_line;  // "" for none
    std::string range_line;   // "" for none
    int64_t body_from;
    int64_t body_count;
    const char* note;
};

TEST_F(FileResponse, RangesOfAThousandByteFile) {
    const std::vector<range_case> cases = {
        {0, 0, -1, 200, "1000", "", 0, 1000, "no Range header"},
        {1, 100, 100, 206, "100", "100-199/1000", 100, 100, "100-199"},
        {1, 100, 900, 206, "900", "100-999/1000", 100, 900, "100- (open range)"},
        {1, 100, -1, 206, "900", "100-999/1000", 100, 900, "bytes=100 (no dash)"},
        {1, 900, 1101, 206, "100", "900-999/1000", 900, 100, "900-2000: cut at the end"},
        {1, 500, -399, 206, "500", "500-999/1000", 500, 500, "500-100: to the end"},
        {1, 5, 0, 206, "0", "5-4/1000", 0, 0, "5-4: nothing"},
        {1, 2000, -1000, 206, "", "2000-999/1000", 0, 0, "2000-: beyond the end"},
        {1, 0, 501, 206, "501", "0-500/1000", 0, 501, "bytes=-500"},
        {1, 0, 1, 206, "1", "0-0/1000", 0, 1, "0-0"},
        {1, 999, 1, 206, "1", "999-999/1000", 999, 1, "last byte"},
        {1, 0, -1, 206, "1000", "0-999/1000", 0, 1000, "Range without digits"},
        {1, 0, INT64_MAX, 206, "1000", "0-999/1000", 0, 1000, "huge last byte"},
        {1, INT64_MAX, -1, 206, "", "9223372036854775807-999/1000", 0, 0, "huge first byte"},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.note);
        target("book.pdf", METHOD_GET, c.has_range, c.start, c.length);
        unit::child_result child = unit::run_in_child([] { serve_file(); });
        EXPECT_EQ(child.exit_status, 0);
        ASSERT_GE(child.writes.size(), 1u);
        EXPECT_EQ(unit::mask_date(child.writes[0]),
                  file_header(c.status, "application/pdf", c.length_line, c.range_line));
        std::string body;
        for (size_t i = 1; i < child.writes.size(); i++) body += child.writes[i];
        EXPECT_EQ(body, offset_bytes(c.body_from, c.body_count));
    }
}

TEST_F(FileResponse, BodyIsWrittenIn30000BytePieces) {
    target("big.bin", METHOD_GET, 0, 0, -1);
    unit::child_result child = unit::run_in_child([] { serve_file(); });
    EXPECT_EQ(child.exit_status, 0);
    ASSERT_EQ(child.writes.size(), 4u) << "header block and three pieces";
    EXPECT_EQ(child.writes[1].size(), 30000u);
    EXPECT_EQ(child.writes[2].size(), 30000u);
    EXPECT_EQ(child.writes[3].size(), 10000u);
    EXPECT_EQ(child.writes[1] + child.writes[2] + child.writes[3], offset_bytes(0, 70000));
    EXPECT_EQ(unit::header_value(child.writes[0], "Content-Length: "), "70000");
}

TEST_F(FileResponse, RangeAcrossPieces) {
    target("big.bin", METHOD_GET, 1, 29999, 30002);
    unit::child_result child = unit::run_in_child([] { serve_file(); });
    ASSERT_EQ(child.writes.size(), 3u);
    EXPECT_EQ(child.writes[1], offset_bytes(29999, 30000));
    EXPECT_EQ(child.writes[2], offset_bytes(59999, 2));
    EXPECT_EQ(unit::header_value(child.writes[0], "Content-Range: "), "bytes 29999-60000/70000");
}

TEST_F(FileResponse, HeadSendsTheSameHeaderBlockAndNoBody) {
    for (int has_range : {0, 1}) {
        target("book.pdf", METHOD_GET, has_range, 100, 100);
        unit::child_result get = unit::run_in_child([] { serve_file(); });
        target("book.pdf", METHOD_HEAD, has_range, 100, 100);
        unit::child_result head = unit::run_in_child([] { serve_file(); });
        EXPECT_EQ(head.exit_status, 0);
        ASSERT_EQ(head.writes.size(), 1u);
        ASSERT_GE(get.writes.size(), 1u);
        EXPECT_EQ(unit::mask_date(head.writes[0]), unit::mask_date(get.writes[0]));
    }
}

TEST_F(FileResponse, EmptyFile) {
    target("empty.txt", METHOD_GET, 0, 0, -1);
    unit::child_result child = unit::run_in_child([] { serve_file(); });
    EXPECT_EQ(child.exit_status, 0);
    ASSERT_EQ(child.writes.size(), 1u);
    EXPECT_EQ(unit::mask_date(child.writes[0]),
              file_header(200, "text/plain; charset=UTF-8", "0", ""));
}

TEST_F(FileResponse, FileThatCannotBeOpenedGets403WithItsPage) {
    for (int method : {METHOD_GET, METHOD_HEAD}) {
        target("book.pdf", method, 0, 0, -1);
        req.file_name = const_cast<char*>("vanished.pdf");
        unit::child_result child = unit::run_in_child([] { serve_file(); });
        EXPECT_EQ(child.exit_status, 1);
        ASSERT_EQ(child.writes.size(), 1u);
        const std::string& answer = child.writes[0];
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
        EXPECT_NE(answer.find("<H4>403 Forbidden</H4>\nFile is protected.\n"), std::string::npos);
    }
}

TEST_F(FileResponse, ErrorStateSendsTheErrorText) {
    struct error_case {
        const char* name;
        int method;
        int has_range;
        int64_t start;
        int64_t length;
        int status;
        std::string type;
        std::string length_line;
        std::string range_line;
        bool body;
    };
    const std::vector<error_case> cases = {
        {"index.html", METHOD_GET, 0, 0, -1, 200, "text/html; charset=UTF-8", "17", "", true},
        {"dir/", METHOD_GET, 0, 0, -1, 200, "text/html; charset=UTF-8", "17", "", true},
        {"index.html", METHOD_HEAD, 0, 0, -1, 200, "text/html; charset=UTF-8", "17", "", false},
        // A range announces its fitted length, but the whole text goes out once.
        {"a.pdf", METHOD_GET, 1, 0, 5, 206, "application/pdf", "5", "0-4/17", true},
        {"a.pdf", METHOD_GET, 1, 3, -1, 206, "application/pdf", "14", "3-16/17", true},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        target(c.name, c.method, c.has_range, c.start, c.length);
        set_startup_error("4002: chdir");
        sb.st_size = 17;  // what stat_target leaves in the error state
        unit::child_result child = unit::run_in_child([] { serve_file(); });
        EXPECT_EQ(child.exit_status, 0);
        ASSERT_EQ(child.writes.size(), c.body ? 2u : 1u);
        EXPECT_EQ(unit::mask_date(child.writes[0]),
                  file_header(c.status, c.type, c.length_line, c.range_line,
                              "Thu, 01 Jan 1970 00:00:00 GMT"));
        if (c.body) {
            EXPECT_EQ(child.writes[1], "ERROR:4002: chdir");
        }
    }
}

TEST_F(FileResponse, TextAnswer) {
    const char* digits = "0123456789ABCDEF";
    for (int method : {METHOD_GET, METHOD_HEAD}) {
        unit::reset_process_state();
        reset_request_record();
        req.method = method;
        time_t before = time(nullptr);
        unit::child_result child = unit::run_in_child([&] { serve_text(digits); });
        time_t after = time(nullptr);
        EXPECT_EQ(child.exit_status, 0);
        ASSERT_EQ(child.writes.size(), method == METHOD_GET ? 2u : 1u);
        std::string block = child.writes[0];
        std::string modified = unit::header_value(block, "Last-Modified: ");
        bool current = false;
        for (time_t t = before; t <= after; t++) {
            char date[date_text_size];
            format_http_date(t, date, sizeof date);
            if (modified == date) current = true;
        }
        EXPECT_TRUE(current) << modified;
        EXPECT_EQ(unit::mask_date(block),
                  file_header(200, "text/plain; charset=UTF-8", "16", "", modified));
        if (method == METHOD_GET) {
            EXPECT_EQ(child.writes[1], digits) << "no line end after the text";
        }
    }
}

TEST_F(FileResponse, TextAnswerToARangedRequest) {
    reset_request_record();
    req.method = METHOD_GET;
    req.has_range = 1;
    req.range_start = 3;
    unit::child_result child = unit::run_in_child([] { serve_text("ERROR:SDK AP DEVELOPER ERROR 2003"); });
    ASSERT_EQ(child.writes.size(), 2u);
    EXPECT_EQ(unit::header_value(child.writes[0], "Content-Length: "), "33");
    EXPECT_EQ(unit::header_value(child.writes[0], "Content-Range: "), "bytes 3-35/0");
    EXPECT_EQ(child.writes[1], "ERROR:SDK AP DEVELOPER ERROR 2003");
}

TEST_F(FileResponse, SendBodyFromThePositionAndStopsAtTheEnd) {
    struct body_case {
        int64_t position;
        int64_t count;
        std::vector<size_t> pieces;
    };
    const std::vector<body_case> cases = {
        {1000, 45000, {30000, 15000}},
        {69000, 5000, {1000}},  // the file ends early
        {70000, 10, {}},
        {0, 0, {}},
        {0, -5, {}},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.position);
        unit::child_result child = unit::run_in_child([&] {
            file_stream* stream = stream_open("big.bin");
            if (stream == nullptr) _exit(3);
            stream_seek(stream, c.position);
            send_body(stream, c.count);
            stream_close(stream);
        });
        EXPECT_EQ(child.exit_status, 0);
        ASSERT_EQ(child.writes.size(), c.pieces.size());
        int64_t offset = c.position;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(child.writes[i], offset_bytes(offset, static_cast<int64_t>(c.pieces[i])));
            offset += static_cast<int64_t>(c.pieces[i]);
        }
    }
}

TEST_F(FileResponse, SendBodyEndsWhenTheClientIsGone) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[0]);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);  // as the server sets it
        client_fd = pair[1];
        file_stream* stream = stream_open("big.bin");
        if (stream == nullptr) _exit(3);
        send_body(stream, 70000);
        _exit(0);
    }
    close(pair[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct fit_case {
    int64_t start;
    int64_t length;
    int64_t size;
    int64_t fitted;
};

TEST(FitRange, Table) {
    const std::vector<fit_case> cases = {
        {0, -1, 1000, 1000},        {100, 100, 1000, 100},    {100, -1, 1000, 900},
        {900, 1101, 1000, 100},     {500, -399, 1000, 500},   {5, 0, 1000, 0},
        {2000, -1000, 1000, -1000}, {2000, -1, 1000, -1000},  {0, -1, 0, 0},
        {0, INT64_MAX, 1000, 1000}, {INT64_MAX, -1, 1000, 1000 - INT64_MAX},
        {INT64_MAX, INT64_MAX, 0, -INT64_MAX},
    };
    for (const fit_case& c : cases)
        EXPECT_EQ(fit_range_length(c.start, c.length, c.size), c.fitted)
            << c.start << "/" << c.length << "/" << c.size;
}

}  // namespace
