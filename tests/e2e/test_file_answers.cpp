// File and text answers through the real server: whole files, byte ranges,
// HEAD, empty and large files, and files over 4 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace {

struct FileAnswers : ::testing::Test {
    static std::string dir;
    static server_process server;
    static std::string thousand;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        thousand = offset_bytes(0, 1000);
        write_file(dir + "/doc.pdf", thousand);
        write_file(dir + "/empty.txt", "");
        write_file(dir + "/pieces.bin", offset_bytes(0, 2 * 30000 + 10000));
        write_file(dir + "/book.html.gz", "zipped");
        // A socket in the data directory: stat finds it, open cannot.
        int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s/socket.txt", dir.c_str());
        bind(unix_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(unix_fd);
        ASSERT_TRUE(start_server_on(&server, dir));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
    http_answer get(const std::string& name, const std::string& headers = "",
                    const std::string& method = "GET") {
        return http_exchange(server.port, get_request("/" + server.prefix + "/" + name, method, headers));
    }
};
std::string FileAnswers::dir;
server_process FileAnswers::server;
std::string FileAnswers::thousand;

TEST_F(FileAnswers, WholeFileHeaderBlockIsExact) {
    http_answer answer = get("doc.pdf");
    struct stat info;
    ASSERT_EQ(stat((dir + "/doc.pdf").c_str(), &info), 0);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Server", "Brisquel Technology Corp."},
        {"Date", answer.header("Date")},
        {"Cache-Control", "no-cache"},
        {"Content-Type", "application/pdf"},
        {"Content-Length", "1000"},
        {"Accept-Ranges", "bytes"},
        {"ETag", answer.header("ETag")},
        {"Last-Modified", answer.header("Last-Modified")},
        {"Connection", "close"},
    };
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.headers, expected);
    EXPECT_EQ(answer.body, thousand);
    EXPECT_NE(answer.header("Last-Modified").find(" GMT"), std::string::npos);
}

TEST_F(FileAnswers, RangesOfAThousandByteFile) {
    struct range_case {
        const char* range;
        const char* status;
        const char* length;  // "" for no Content-Length line
        const char* content_range;
        size_t first;
        size_t count;
    } cases[] = {
        {"bytes=100-199", "HTTP/1.1 206 Partial content", "100", "bytes 100-199/1000", 100, 100},
        {"bytes=100-", "HTTP/1.1 206 Partial content", "900", "bytes 100-999/1000", 100, 900},
        {"bytes=900-2000", "HTTP/1.1 206 Partial content", "100", "bytes 900-999/1000", 900, 100},
        {"bytes=500-100", "HTTP/1.1 206 Partial content", "500", "bytes 500-999/1000", 500, 500},
        {"bytes=5-4", "HTTP/1.1 206 Partial content", "0", "bytes 5-4/1000", 0, 0},
        {"bytes=2000-", "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */1000", 0, 0},
        {"bytes=1000-1000", "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */1000", 0, 0},
        {"bytes=0-0", "HTTP/1.1 206 Partial content", "1", "bytes 0-0/1000", 0, 1},
        {"bytes=-500", "HTTP/1.1 206 Partial content", "500", "bytes 500-999/1000", 500, 500},
        {"bytes=-0", "HTTP/1.1 206 Partial content", "1", "bytes 0-0/1000", 0, 1},
        {"bytes=300", "HTTP/1.1 206 Partial content", "700", "bytes 300-999/1000", 300, 700},
        {"items=3-4", "HTTP/1.1 206 Partial content", "2", "bytes 3-4/1000", 3, 2},
        {"bytes=0-99,200-299", "HTTP/1.1 206 Partial content", "100", "bytes 0-99/1000", 0, 100},
        {"b", "HTTP/1.1 206 Partial content", "1000", "bytes 0-999/1000", 0, 1000},
        {"bytes=99999999999999999999999-", "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */1000", 0, 0},
    };
    for (const range_case& c : cases) {
        http_answer answer = get("doc.pdf", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(answer.status_line, c.status) << c.range;
        EXPECT_EQ(answer.has_header("Content-Length"), c.length[0] != '\0') << c.range;
        EXPECT_EQ(answer.header("Content-Length"), c.length) << c.range;
        EXPECT_EQ(answer.header("Content-Range"), c.content_range) << c.range;
        if (answer.status_line.find(" 416 ") != std::string::npos) {
            // A range past the end: the error page, not a byte of the file.
            EXPECT_NE(answer.body.find("<H4>416 Range Not Satisfiable</H4>"), std::string::npos) << c.range;
        } else {
            EXPECT_EQ(answer.body, thousand.substr(c.first, c.count)) << c.range;
        }
    }
}

TEST_F(FileAnswers, HeadGetsTheSameHeaderBlockWithoutBody) {
    http_answer head = get("doc.pdf", "Range: bytes=100-\r\n", "HEAD");
    http_answer full = get("doc.pdf", "Range: bytes=100-\r\n");
    EXPECT_EQ(without_date(head.head), without_date(full.head));
    EXPECT_EQ(head.body, "");
}

TEST_F(FileAnswers, EmptyFileAndPiecesAndEncodings) {
    http_answer empty = get("empty.txt");
    EXPECT_EQ(empty.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(empty.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(empty.body, "");

    http_answer pieces = get("pieces.bin");
    EXPECT_EQ(pieces.header("Content-Length"), "70000");
    EXPECT_EQ(pieces.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(pieces.body == offset_bytes(0, 70000));

    http_answer zipped = get("book.html.gz");
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.header("Content-Type"), "text/html; charset=UTF-8");
}

TEST_F(FileAnswers, UnopenableFileIs403EvenForHead) {
    http_answer head = get("socket.txt", "", "HEAD");
    EXPECT_EQ(head.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(head.body, "");
    http_answer answer = get("socket.txt");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_NE(answer.body.find("File is protected."), std::string::npos);
}

TEST_F(FileAnswers, LoginAnswerIsPlainText) {
    http_answer answer = http_exchange(server.port, get_request("/_LOGIN_/" + server.password));
    std::vector<std::string> names;
    for (auto& h : answer.headers) names.push_back(h.first);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                               "Last-Modified", "Connection"}));
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(answer.header("Content-Length"), "16");
    EXPECT_EQ(answer.body, server.prefix);
}

TEST_F(FileAnswers, FilesOverFourGibibytes) {
    // A sparse file: 5 GiB on paper, a few marker bytes near 4.5 GiB.
    const int64_t size = 5LL << 30;
    const int64_t marker_at = 4831838208LL;  // 4.5 GiB
    std::string path = dir + "/huge.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, size) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    ASSERT_EQ(pwrite(fd, "MARKER-1", 8, marker_at), 8);
    close(fd);

    http_answer head = get("huge.bin", "", "HEAD");
    EXPECT_EQ(head.header("Content-Length"), "5368709120");

    http_answer range = get("huge.bin", "Range: bytes=4831838206-4831838215\r\n");
    EXPECT_EQ(range.status_line, "HTTP/1.1 206 Partial content");
    EXPECT_EQ(range.header("Content-Range"), "bytes 4831838206-4831838215/5368709120");
    EXPECT_EQ(range.body, std::string("\0\0MARKER-1", 10));

    http_answer tail = get("huge.bin", "Range: bytes=5368709118-\r\n");
    EXPECT_EQ(tail.header("Content-Length"), "2");
    EXPECT_EQ(tail.body, std::string("\0\0", 2));
    unlink(path.c_str());
}

}  // namespace
