// File and text answers, built and then sent over a socket pair whose every
// write arrives as one record: status and header lines per byte range, the
// body bytes and the pieces they are written in, HEAD, archive entries and
// the error-state answer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "core/error_state.h"
#include "core/settings.h"
#include "file/file_stream.h"
#include "request/connection.h"
#include "request/route.h"
#include "response/file_answer.h"
#include "response/text_answer.h"
#include "response/header.h"
#include "response/transmit.h"
#include "stream_open.h"
#include "unit_support.h"
#include "zip_builder.h"

using namespace shelfd;
using test_support::offset_bytes;

namespace {

constexpr time_t file_time = 1000000000;
const std::string file_date = "Sun, 09 Sep 2001 01:46:40 GMT";

class FileResponse : public ::testing::Test {
protected:
    unit::temp_data_dir dir;
    server_config config = dir.config();
    std::unique_ptr<connection> conn;
    std::unique_ptr<route_decision> decision;
    std::unique_ptr<answer_record> answer;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        make_file("book.pdf", 1000);
        make_file("big.bin", 2 * body_piece_size + 10000);
        make_file("empty.txt", 0);
    }
    void TearDown() override { unit::clear_error_state(); }

    void make_file(const char* name, size_t size) {
        test_support::write_file(dir.at(name), offset_bytes(0, size));
        struct timeval times[2] = {{file_time, 0}, {file_time, 0}};
        ASSERT_EQ(utimes(dir.at(name).c_str(), times), 0);
    }

    // A fresh request, and a decision as routing leaves it for the file.
    void target(const char* name, http_method method, bool has_range, int64_t start, int64_t length) {
        conn = std::make_unique<connection>();
        decision = std::make_unique<route_decision>();
        answer = std::make_unique<answer_record>();
        request_record& request = conn->request;
        decision->kind = route_kind::file;
        decision->name = const_cast<char*>(name);
        request.method = method;
        request.range.present = has_range;
        request.range.start = start;
        request.range.length = length;
        stat(dir.at(name).c_str(), &decision->file.status);
    }

    // answer_file for the file that routing opens for the decision's name.
    void build_file_answer() {
        ASSERT_TRUE(open_regular_file(dir.fd(), decision->name, decision->file)) << decision->name;
        answer_file(conn->request, *decision, config, *answer);
    }

    // Builds the file answer, then sends it to a client; returns what the
    // client saw.
    unit::client_view answer_file_and_send() {
        build_file_answer();
        return transmitted();
    }

    // What a client sees of the fixture's answer, sent as config says.
    unit::client_view transmitted() { return unit::transmitted(*answer, config); }
};

// The header block of an answer, with the Date and the ETag masked. A file
// of the data directory (not the error text, not the login text) offers
// ranges and carries its entity tag. Answers that stand for a file (the
// error text too, not the login text) ask clients to revalidate their copy.
std::string file_header(int status, const std::string& type, const std::string& length_line,
                        const std::string& range_line, const std::string& date = file_date,
                        bool data_file = true, bool stands_for_file = true) {
    std::string block = "HTTP/1.1 " + std::to_string(status) +
                        (status == 206 ? " Partial content" : " Ok") +
                        "\r\nServer: Brisquel Technology Corp.\r\nDate: *\r\n";
    if (stands_for_file) block += "Cache-Control: no-cache\r\n";
    block += "Content-Type: " + type + "\r\n";
    if (!length_line.empty()) block += "Content-Length: " + length_line + "\r\n";
    if (!range_line.empty()) block += "Content-Range: bytes " + range_line + "\r\n";
    if (data_file) block += "Accept-Ranges: bytes\r\nETag: *\r\n";
    return block + "Last-Modified: " + date + "\r\nConnection: close\r\n\r\n";
}

// A header block with its Date and ETag values replaced by "*".
std::string masked(const std::string& block) {
    std::string out = unit::mask_date(block);
    size_t start = out.find("\r\nETag: ");
    if (start == std::string::npos) return out;
    start += 8;
    return out.substr(0, start) + "*" + out.substr(out.find("\r\n", start));
}

struct range_case {
    bool has_range;
    int64_t start;
    int64_t length;  // as parsing leaves it
    int status;
    std::string length_line;  // "" for none
    std::string range_line;   // "" for none
    int64_t body_from;
    size_t body_count;
    const char* note;
};

TEST_F(FileResponse, RangesOfAThousandByteFile) {
    const std::vector<range_case> cases = {
        {false, 0, -1, 200, "1000", "", 0, 1000, "no Range header"},
        {true, 100, 100, 206, "100", "100-199/1000", 100, 100, "100-199"},
        {true, 100, 900, 206, "900", "100-999/1000", 100, 900, "100- (open range)"},
        {true, 100, -1, 206, "900", "100-999/1000", 100, 900, "bytes=100 (no dash)"},
        {true, 900, 1101, 206, "100", "900-999/1000", 900, 100, "900-2000: cut at the end"},
        {true, 500, -399, 206, "500", "500-999/1000", 500, 500, "500-100: to the end"},
        {true, 5, 0, 206, "0", "5-4/1000", 0, 0, "5-4: nothing"},
        {true, 0, 501, 206, "501", "0-500/1000", 0, 501, "0-500"},
        {true, 0, 1, 206, "1", "0-0/1000", 0, 1, "0-0"},
        {true, 999, 1, 206, "1", "999-999/1000", 999, 1, "last byte"},
        {true, 0, -1, 206, "1000", "0-999/1000", 0, 1000, "Range without digits"},
        {true, 0, INT64_MAX, 206, "1000", "0-999/1000", 0, 1000, "huge last byte"},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.note);
        target("book.pdf", http_method::get, c.has_range, c.start, c.length);
        unit::client_view client = answer_file_and_send();
        ASSERT_GE(client.writes.size(), 1u);
        EXPECT_EQ(masked(client.writes[0]), file_header(c.status, "application/pdf", c.length_line, c.range_line));
        std::string body;
        for (size_t i = 1; i < client.writes.size(); i++) body += client.writes[i];
        EXPECT_EQ(body, offset_bytes(static_cast<uint64_t>(c.body_from), c.body_count));
    }
}

// Bodies go through the read window when copy_bodies is set (as for any
// file that sendfile cannot serve), and only then in pieces.
TEST_F(FileResponse, BodyIsWrittenIn30000BytePieces) {
    config.copy_bodies = true;
    target("big.bin", http_method::get, false, 0, -1);
    unit::client_view client = answer_file_and_send();
    ASSERT_EQ(client.writes.size(), 4u) << "header block and three pieces";
    EXPECT_EQ(client.writes[1].size(), 30000u);
    EXPECT_EQ(client.writes[2].size(), 30000u);
    EXPECT_EQ(client.writes[3].size(), 10000u);
    EXPECT_EQ(client.writes[1] + client.writes[2] + client.writes[3], offset_bytes(0, 70000));
    EXPECT_EQ(unit::header_value(client.writes[0], "Content-Length: "), "70000");
}

TEST_F(FileResponse, RangeAcrossPieces) {
    config.copy_bodies = true;
    target("big.bin", http_method::get, true, 29999, 30002);
    unit::client_view client = answer_file_and_send();
    ASSERT_EQ(client.writes.size(), 3u);
    EXPECT_EQ(client.writes[1], offset_bytes(29999, 30000));
    EXPECT_EQ(client.writes[2], offset_bytes(59999, 2));
    EXPECT_EQ(unit::header_value(client.writes[0], "Content-Range: "), "bytes 29999-60000/70000");
}

TEST_F(FileResponse, HeadSendsTheSameHeaderBlockAndNoBody) {
    for (bool has_range : {false, true}) {
        target("book.pdf", http_method::get, has_range, 100, 100);
        unit::client_view get = answer_file_and_send();
        target("book.pdf", http_method::head, has_range, 100, 100);
        unit::client_view head = answer_file_and_send();
        ASSERT_EQ(head.writes.size(), 1u);
        ASSERT_GE(get.writes.size(), 1u);
        EXPECT_EQ(unit::mask_date(head.writes[0]), unit::mask_date(get.writes[0]));
    }
}

TEST_F(FileResponse, EmptyFile) {
    target("empty.txt", http_method::get, false, 0, -1);
    unit::client_view client = answer_file_and_send();
    ASSERT_EQ(client.writes.size(), 1u);
    EXPECT_EQ(masked(client.writes[0]), file_header(200, "text/plain; charset=UTF-8", "0", ""));
}

// Entries of an archive reached by trimming, with archive entries on: a
// stored entry is its bytes with ranges; a deflated one a gzip member (the
// header goes with the header block, the stream from the file, the trailer
// last), ranges ignored, 406 when Accept-Encoding rules gzip out; a name
// that is no entry is 404; without the setting the archive is served.
TEST_F(FileResponse, ArchiveEntries) {
    const std::string stored = offset_bytes(0, 5000), deflated = offset_bytes(7, 300);
    test_support::zip_layout z = test_support::layout_zip({
        {.name = "OEBPS/page.bin", .data = stored, .crc32 = 0x11223344},
        {.name = "OEBPS/ch1.xhtml", .data = deflated, .method = 8, .size = 0x100000123, .crc32 = 0xA1B2C3D4},
    });
    ASSERT_TRUE(test_support::write_zip(z, dir.at("book.epub")));
    struct timeval times[2] = {{file_time, 0}, {file_time, 0}};
    ASSERT_EQ(utimes(dir.at("book.epub").c_str(), times), 0);
    const std::string header = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    const std::string trailer = std::string("\xd4\xc3\xb2\xa1\x23\x01\0\0", 8);  // CRC, size mod 2^32
    const std::string member = header + deflated + trailer;
    struct entry_case {
        const char* rest;
        http_method method;
        bool has_range;
        int64_t start, length;
        const char* accept_encoding;  // null: no header
        int status;
        std::string body;
        const char* note;
    };
    const std::vector<entry_case> cases = {
        {"OEBPS/page.bin", http_method::get, false, 0, -1, nullptr, 200, stored, "stored"},
        {"OEBPS/page.bin", http_method::get, true, 4990, 100, nullptr, 206, stored.substr(4990), "stored, a range"},
        {"OEBPS/page.bin", http_method::head, false, 0, -1, nullptr, 200, "", "stored, HEAD"},
        {"OEBPS/page.bin", http_method::get, false, 0, -1, "identity", 200, stored, "stored needs no coding"},
        {"OEBPS/ch1.xhtml", http_method::get, false, 0, -1, nullptr, 200, member, "deflated"},
        {"OEBPS/ch1.xhtml", http_method::get, true, 5, 10, "gzip", 200, member, "deflated: the range is ignored"},
        {"OEBPS/ch1.xhtml", http_method::head, false, 0, -1, nullptr, 200, "", "deflated, HEAD"},
        {"OEBPS/ch1.xhtml", http_method::get, false, 0, -1, "identity", 406, "", "deflated, gzip ruled out"},
        {"OEBPS/missing.css", http_method::get, false, 0, -1, nullptr, 404, "", "no such entry"},
        {"OEBPS", http_method::get, false, 0, -1, nullptr, 404, "", "a folder of the archive"},
    };
    for (bool window : {false, true}) {
        config.copy_bodies = window;
        for (const entry_case& c : cases) {
            SCOPED_TRACE(std::string(c.note) + (window ? " (read window)" : " (sendfile)"));
            target("book.epub", c.method, c.has_range, c.start, c.length);
            std::string rest = c.rest;
            decision->trailing_path = rest.data();
            if (c.accept_encoding != nullptr) read_accept_encoding(c.accept_encoding, conn->request.accept_encoding);
            config.archive_entries = true;
            unit::client_view client = answer_file_and_send();
            config.archive_entries = false;
            std::string seen = client.all();
            size_t block_end = seen.find("\r\n\r\n") + 4;
            std::string block = seen.substr(0, block_end), body = seen.substr(block_end);
            EXPECT_EQ(block.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
            if (c.status >= 400) {
                EXPECT_EQ(answer->exit_status, 1);
                continue;
            }
            EXPECT_EQ(body, c.body);
            bool gzip = std::string(c.rest).find("xhtml") != std::string::npos;
            EXPECT_EQ(unit::header_value(block, "Content-Encoding: "), gzip ? "gzip" : "");
            EXPECT_EQ(unit::header_value(block, "Vary: "), gzip ? "Accept-Encoding" : "");
            EXPECT_EQ(unit::header_value(block, "Accept-Ranges: "), gzip ? "" : "bytes");
            EXPECT_EQ(unit::header_value(block, "Content-Type: "), gzip ? "application/xhtml+xml" : "application/octet-stream");
            int64_t length = gzip ? static_cast<int64_t>(member.size()) : (c.has_range ? 10 : 5000);
            EXPECT_EQ(unit::header_value(block, "Content-Length: "), std::to_string(length));
            EXPECT_EQ(unit::header_value(block, "ETag: ").substr(0, 1), "\"");
            EXPECT_EQ(unit::header_value(block, "Last-Modified: "), file_date);
        }
    }
    config.copy_bodies = false;
    // Without the setting the path gets the archive.
    target("book.epub", http_method::head, false, 0, -1);
    std::string rest = "OEBPS/page.bin";
    decision->trailing_path = rest.data();
    unit::client_view client = answer_file_and_send();
    EXPECT_EQ(unit::header_value(client.all(), "Content-Length: "), std::to_string(z.size));
}

// In the error state the error text stands in for whatever file was asked
// for: the header block of a file answer typed by the name, sized by the
// text's length and dated at the epoch, then exactly the part of the text
// that the block announced.
TEST_F(FileResponse, ErrorStateAnswerSendsTheErrorText) {
    struct error_case {
        const char* name;
        http_method method;
        bool has_range;
        int64_t start;
        int64_t length;
        int status;
        std::string type;
        std::string length_line;
        std::string range_line;
        std::string body;  // "" for no body write
        const char* note;
    };
    const std::vector<error_case> cases = {
        {"index.html", http_method::get, false, 0, -1, 200, "text/html; charset=UTF-8", "17", "",
         "ERROR:4002: chdir", "whole text"},
        {"dir/", http_method::get, false, 0, -1, 200, "text/html; charset=UTF-8", "17", "",
         "ERROR:4002: chdir", "a directory's name"},
        {"index.html", http_method::head, false, 0, -1, 200, "text/html; charset=UTF-8", "17", "",
         "", "HEAD"},
        {"a.pdf", http_method::get, true, 0, 5, 206, "application/pdf", "5", "0-4/17", "ERROR",
         "a range"},
        {"a.pdf", http_method::get, true, 3, -1, 206, "application/pdf", "14", "3-16/17",
         "OR:4002: chdir", "an open range"},
        {"a.pdf", http_method::get, true, 12, 100, 206, "application/pdf", "5", "12-16/17", "chdir",
         "a range past the end is cut there"},
        {"a.pdf", http_method::get, true, 16, 1, 206, "application/pdf", "1", "16-16/17", "r",
         "the last byte"},
    };
    enter_error_state(error_code::data_dir_unreachable);
    ASSERT_STREQ(error_text(), "ERROR:4002: chdir");
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.note);
        target(c.name, c.method, c.has_range, c.start, c.length);
        decision->file.status = {};  // routing looks nothing up in the error state
        answer_error_text(conn->request, *decision, config, *answer, error_text());
        const unit::client_view seen = transmitted();
        ASSERT_EQ(seen.writes.size(), c.body.empty() ? 1u : 2u);
        EXPECT_EQ(unit::mask_date(seen.writes[0]),
                  file_header(c.status, c.type, c.length_line, c.range_line,
                              "Thu, 01 Jan 1970 00:00:00 GMT", false));
        if (!c.body.empty()) {
            EXPECT_EQ(seen.writes[1], c.body);
        }
    }
}

// A range that starts at or past the end, of a file or of the error text,
// is answered 416 with the size it missed and the error page: a failed
// answer. Once as a file, once in the error state.
TEST_F(FileResponse, RangePastTheEndGets416WithTheSize) {
    struct past_case {
        int64_t start;
        int64_t length;
        bool error_state;
        const char* content_range;
    } cases[] = {
        {1000, -1, false, "bytes */1000"},
        {INT64_MAX, -1, false, "bytes */1000"},
        {17, -1, true, "bytes */17"},
        // From fuzzing: extreme starts once overflowed the error text's read.
        {INT64_MAX, -1, true, "bytes */17"},
        {INT64_MAX - 5, 100, true, "bytes */17"},
    };
    for (const past_case& c : cases) {
        SCOPED_TRACE(c.start);
        target("book.pdf", http_method::get, true, c.start, c.length);
        if (c.error_state) {
            enter_error_state(error_code::data_dir_unreachable);
            decision->file.status = {};  // routing looks nothing up in the error state
            answer_error_text(conn->request, *decision, config, *answer, error_text());
        } else {
            build_file_answer();
        }
        unit::clear_error_state();
        EXPECT_EQ(answer->exit_status, 1) << "the child ends with status 1";
        const std::string seen = transmitted().all();
        EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "HTTP/1.1 416 Range Not Satisfiable");
        EXPECT_EQ(unit::header_value(seen, "Content-Range: "), c.content_range) << seen;
        EXPECT_NE(seen.find("<H4>416 Range Not Satisfiable</H4>"), std::string::npos) << seen;
    }
}

TEST_F(FileResponse, TextAnswer) {
    const char* digits = "0123456789ABCDEF";
    for (http_method method : {http_method::get, http_method::head}) {
        conn = std::make_unique<connection>();
        answer = std::make_unique<answer_record>();
        conn->request.method = method;
        time_t before = static_cast<time_t>(test_support::wall_clock_seconds());
        answer_text(conn->request, *answer, digits);
        time_t after = static_cast<time_t>(test_support::wall_clock_seconds());
        const unit::client_view seen = transmitted();
        ASSERT_EQ(seen.writes.size(), method == http_method::get ? 2u : 1u);
        std::string block = seen.writes[0];
        std::string modified = unit::header_value(block, "Last-Modified: ");
        bool current = false;
        for (time_t t = before; t <= after; t++) {
            char date[date_text_size];
            format_http_date(t, date, sizeof date);
            if (modified == date) current = true;
        }
        EXPECT_TRUE(current) << modified;
        EXPECT_EQ(unit::mask_date(block),
                  file_header(200, "text/plain; charset=UTF-8", "16", "", modified, false, false));
        if (method == http_method::get) {
            EXPECT_EQ(seen.writes[1], digits) << "no line end after the text";
        }
    }
}

TEST_F(FileResponse, TextAnswerToARangedRequest) {
    conn = std::make_unique<connection>();
    answer = std::make_unique<answer_record>();
    conn->request.method = http_method::get;
    conn->request.range.present = true;
    conn->request.range.start = 3;
    answer_text(conn->request, *answer, "ERROR:SDK AP DEVELOPER ERROR 2003");
    const unit::client_view seen = transmitted();
    ASSERT_EQ(seen.writes.size(), 2u);
    EXPECT_EQ(unit::header_value(seen.writes[0], "Content-Length: "), "33");
    EXPECT_EQ(unit::header_value(seen.writes[0], "Content-Range: "), "bytes 3-35/0");
    EXPECT_EQ(seen.writes[1], "ERROR:SDK AP DEVELOPER ERROR 2003");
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
        struct stat opened;
        file_stream stream;
        ASSERT_TRUE(stream_open(stream, dir.at("big.bin").c_str(), opened));
        stream_seek(stream, c.position);
        unit::client_socket client;
        transmission out;
        out.fd = client.fd();
        send_body_through_window(out, stream, c.count);
        const unit::client_view& seen = client.finish();
        ASSERT_EQ(seen.writes.size(), c.pieces.size());
        uint64_t offset = static_cast<uint64_t>(c.position);
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(seen.writes[i], offset_bytes(offset, c.pieces[i]));
            offset += c.pieces[i];
        }
    }
}

// A client that went away: the first write fails (EPIPE, as the server
// ignores SIGPIPE) and the body ends there, without reading further.
TEST_F(FileResponse, SendBodyEndsWhenTheClientIsGone) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[0]);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);

    transmission out;
    out.fd = pair[1];
    struct stat opened;
    file_stream stream;
    ASSERT_TRUE(stream_open(stream, dir.at("big.bin").c_str(), opened));
    send_body_through_window(out, stream, 70000);
    EXPECT_EQ(stream.position, body_piece_size) << "one piece read, none after the failed write";

    sigaction(SIGPIPE, &saved, nullptr);
    close(pair[1]);
}

}  // namespace
