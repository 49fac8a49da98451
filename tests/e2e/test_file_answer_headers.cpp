// The header blocks of file answers, through the real server: suffix ranges
// next to the older range forms, validators and conditional requests,
// Accept-Ranges, the types of today's book and web files, and HEAD answers
// without a body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "harness.h"

namespace {

// Thu, 04 Mar 2021 05:06:07 GMT: the modification time of the fixture files.
constexpr time_t fixed_mtime = 1614834367;
const std::string fixed_date = "Thu, 04 Mar 2021 05:06:07 GMT";

void set_mtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string request_for(const server_process& server, const std::string& name,
                        const std::string& headers = "", const std::string& method = "GET") {
    return get_request("/" + server.prefix + "/" + name, method, headers);
}

// ---- Ranges ----------------------------------------------------------------

// The answer a Range value got before suffix ranges were understood: the
// first digit run is the first byte (empty: 0), the run after "-" the last
// (none: to the end), cut to the file. Every form but "bytes=-N" (N >= 1)
// keeps this answer.
struct range_expectation {
    bool satisfiable = true;  // false: 416, Content-Range "bytes */size", the error page
    std::string content_range;
    std::string content_length;  // "" for no Content-Length line
    int64_t first = 0;
    int64_t count = 0;  // bytes of the body
};

int64_t digit_run(const std::string& text, size_t* at) {
    int64_t value = 0;
    for (; *at < text.size() && text[*at] >= '0' && text[*at] <= '9'; ++*at) {
        int digit = text[*at] - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return value;
}

range_expectation older_range_answer(const std::string& value, int64_t size) {
    int64_t start = 0;
    int64_t length = -1;
    if (value.size() >= 6) {
        size_t at = 6;
        start = digit_run(value, &at);
        if (at < value.size() && value[at] == '-') {
            size_t last_at = ++at;
            int64_t last = digit_run(value, &at);
            if (at != last_at) length = last - start == INT64_MAX ? INT64_MAX : last - start + 1;
        }
    }
    range_expectation e;
    if (start >= size) {
        // At or past the end, and any range of an empty file: 416.
        e.satisfiable = false;
        e.content_range = "bytes */" + std::to_string(size);
        return e;
    }
    if (length < 0) length = size - start;
    if (length > size - start) length = size - start;
    e.content_range = "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                      std::to_string(size);
    e.content_length = length >= 0 ? std::to_string(length) : "";
    e.first = start;
    e.count = length > 0 ? length : 0;
    return e;
}

// "bytes=-N", N >= 1: the last N bytes, the whole file when N reaches its size.
range_expectation suffix_answer(int64_t n, int64_t size) {
    int64_t first = n >= size ? 0 : size - n;
    range_expectation e;
    if (size == 0) {
        e.satisfiable = false;
        e.content_range = "bytes */0";
        return e;
    }
    e.content_range = "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
                      std::to_string(size);
    e.content_length = std::to_string(size - first);
    e.first = first;
    e.count = size - first;
    return e;
}

struct FileAnswerHeaders : ::testing::Test {
    static std::string dir;
    static server_process server;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        for (int size : {0, 1, 100, 1000}) write_file(dir + "/size" + std::to_string(size) + ".bin", offset_bytes(0, size));
        write_file(dir + "/doc.pdf", offset_bytes(0, 1000));
        write_file(dir + "/twin-a.txt", "same size");
        write_file(dir + "/twin-b.txt", "same size");
        mkdir((dir + "/shelf").c_str(), 0755);
        write_file(dir + "/shelf/index.html", "<p>shelf</p>\n");
        for (const char* name : {"size0.bin", "size1.bin", "size100.bin", "size1000.bin", "doc.pdf", "twin-a.txt",
                                 "twin-b.txt", "shelf/index.html"})
            set_mtime(dir + "/" + name, fixed_mtime);
        ASSERT_TRUE(start_server_on(&server, dir));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
    static http_answer get(const std::string& name, const std::string& headers = "",
                           const std::string& method = "GET") {
        return http_exchange(server.port, request_for(server, name, headers, method));
    }
};
std::string FileAnswerHeaders::dir;
server_process FileAnswerHeaders::server;

void expect_range(const http_answer& answer, const range_expectation& e, const std::string& note) {
    if (!e.satisfiable) {
        EXPECT_EQ(answer.status_line, "HTTP/1.1 416 Range Not Satisfiable") << note;
        EXPECT_EQ(answer.header("Content-Range"), e.content_range) << note;
        EXPECT_FALSE(answer.has_header("Content-Length")) << note;
        EXPECT_NE(answer.body.find("<H4>416 Range Not Satisfiable</H4>"), std::string::npos) << note;
        return;
    }
    EXPECT_EQ(answer.status_line, "HTTP/1.1 206 Partial content") << note;
    EXPECT_EQ(answer.header("Content-Range"), e.content_range) << note;
    EXPECT_EQ(answer.has_header("Content-Length"), !e.content_length.empty()) << note;
    EXPECT_EQ(answer.header("Content-Length"), e.content_length) << note;
    EXPECT_TRUE(answer.body == offset_bytes(static_cast<uint64_t>(e.first), static_cast<size_t>(e.count)))
        << note << ": " << answer.body.size() << " bytes";
}

TEST_F(FileAnswerHeaders, SuffixRangesServeTheEndOfTheFile) {
    for (int64_t size : {0, 1, 100, 1000}) {
        std::string name = "size" + std::to_string(size) + ".bin";
        std::vector<int64_t> counts = {1, size - 1, size, size + 1, 2 * size + 7};
        for (int64_t n : counts) {
            if (n < 1) continue;
            std::string value = "bytes=-" + std::to_string(n);
            std::string note = name + " " + value;
            expect_range(get(name, "Range: " + value + "\r\n"), suffix_answer(n, size), note);
            // HEAD announces the same range without the bytes.
            http_answer head = get(name, "Range: " + value + "\r\n", "HEAD");
            EXPECT_EQ(head.header("Content-Range"), suffix_answer(n, size).content_range) << note;
            EXPECT_EQ(head.body, "") << note;
        }
    }
}

TEST_F(FileAnswerHeaders, SuffixOfTheEndOfAZipLikeFile) {
    // How a reader finds the central directory of an EPUB: the last 22 bytes,
    // then a range computed from them.
    http_answer tail = get("size1000.bin", "Range: bytes=-22\r\n");
    EXPECT_EQ(tail.header("Content-Range"), "bytes 978-999/1000");
    EXPECT_EQ(tail.header("Content-Length"), "22");
    EXPECT_TRUE(tail.body == offset_bytes(978, 22));
    // Only the first range of a list is used, as for the other forms.
    http_answer listed = get("size1000.bin", "Range: bytes=-10,0-5\r\n");
    EXPECT_EQ(listed.header("Content-Range"), "bytes 990-999/1000");
    EXPECT_TRUE(listed.body == offset_bytes(990, 10));
}

TEST_F(FileAnswerHeaders, EveryOtherRangeFormKeepsItsAnswer) {
    // Literal answers for the 1000-byte file, as they have always been...
    struct literal_case {
        const char* value;
        const char* content_range;
        const char* content_length;
    } literals[] = {
        {"bytes=100-199", "bytes 100-199/1000", "100"},
        {"bytes=-0", "bytes 0-0/1000", "1"},
        {"bytes=-", "bytes 0-999/1000", "1000"},
        {"bytes=--5", "bytes 0-999/1000", "1000"},
        {"bytes=5-4", "bytes 5-4/1000", "0"},
        {"bytes=2000-", "bytes */1000", ""},
        {"items=-5", "bytes 0-5/1000", "6"},
    };
    for (const literal_case& c : literals) {
        http_answer answer = get("size1000.bin", std::string("Range: ") + c.value + "\r\n");
        EXPECT_EQ(answer.header("Content-Range"), c.content_range) << c.value;
        EXPECT_EQ(answer.header("Content-Length"), c.content_length) << c.value;
    }
    // ...and every older form against every size.
    const char* forms[] = {"bytes=0-0", "bytes=0-", "bytes=1-", "bytes=50-", "bytes=10-60", "bytes=99-",
                           "bytes=500-100", "bytes=5-4", "bytes=2000-", "bytes=-0", "bytes=-", "bytes=--5",
                           "bytes=", "bytes=0-99,200-299", "bytes=300", "items=-5", "b",
                           "bytes=99999999999999999999999-", "bytes=0-99999999999999999999999"};
    for (int64_t size : {0, 1, 100, 1000}) {
        std::string name = "size" + std::to_string(size) + ".bin";
        for (const char* form : forms) {
            expect_range(get(name, std::string("Range: ") + form + "\r\n"), older_range_answer(form, size),
                         name + " " + form);
        }
    }
}

// ---- Validators and conditional requests ----------------------------------

bool looks_like_strong_etag(const std::string& tag) {
    if (tag.size() < 3 || tag.front() != '"' || tag.back() != '"') return false;
    return std::all_of(tag.begin() + 1, tag.end() - 1, [](char c) { return c > 0x20 && c != '"' && c < 0x7f; });
}

TEST_F(FileAnswerHeaders, FileAnswersCarryAStableStrongEtag) {
    http_answer whole = get("doc.pdf");
    std::string tag = whole.header("ETag");
    EXPECT_TRUE(looks_like_strong_etag(tag)) << tag;
    EXPECT_EQ(whole.header("Last-Modified"), fixed_date);
    EXPECT_EQ(get("doc.pdf").header("ETag"), tag) << "the same file, the same tag";
    EXPECT_EQ(get("doc.pdf", "", "HEAD").header("ETag"), tag);
    EXPECT_EQ(get("doc.pdf", "", "POST").header("ETag"), tag);
    EXPECT_EQ(get("doc.pdf", "Range: bytes=0-9\r\n").header("ETag"), tag);
    // Two files of the same size and time are still two files.
    EXPECT_NE(get("twin-a.txt").header("ETag"), get("twin-b.txt").header("ETag"));
    // A directory's index file is a file answer like any other.
    EXPECT_TRUE(looks_like_strong_etag(get("shelf/").header("ETag")));
}

TEST(Validators, EtagSurvivesARestartAndFollowsChanges) {
    std::string dir = make_temp_dir();
    std::string path = dir + "/book.epub";
    write_file(path, "first edition");
    set_mtime(path, fixed_mtime);
    server_process server;
    ASSERT_TRUE(start_server_on(&server, dir));
    std::string tag = http_exchange(server.port, request_for(server, "book.epub")).header("ETag");
    ASSERT_TRUE(looks_like_strong_etag(tag)) << tag;
    stop_server(&server);

    ASSERT_TRUE(start_server_on(&server, dir));
    EXPECT_EQ(http_exchange(server.port, request_for(server, "book.epub")).header("ETag"), tag)
        << "the tag depends on the file, not on the run";

    // A new time, same size: a new tag, and the old one no longer matches.
    set_mtime(path, fixed_mtime + 1);
    http_answer touched = http_exchange(server.port, request_for(server, "book.epub"));
    EXPECT_NE(touched.header("ETag"), tag);
    EXPECT_EQ(touched.header("Last-Modified"), "Thu, 04 Mar 2021 05:06:08 GMT");
    http_answer stale = http_exchange(server.port, request_for(server, "book.epub", "If-None-Match: " + tag + "\r\n"));
    EXPECT_EQ(stale.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(stale.body, "first edition");

    // A new size, same time: a new tag again.
    std::string touched_tag = touched.header("ETag");
    write_file(path, "second, longer edition");
    set_mtime(path, fixed_mtime + 1);
    http_answer rewritten = http_exchange(server.port, request_for(server, "book.epub"));
    EXPECT_NE(rewritten.header("ETag"), touched_tag);
    EXPECT_NE(rewritten.header("ETag"), tag);
    EXPECT_EQ(rewritten.body, "second, longer edition");
    stop_server(&server);
    remove_tree(dir);
}

TEST_F(FileAnswerHeaders, ConditionalRequestsTable) {
    const std::string tag = get("doc.pdf").header("ETag");
    ASSERT_TRUE(looks_like_strong_etag(tag)) << tag;
    const std::string bare = tag.substr(1, tag.size() - 2);
    const std::string whole = offset_bytes(0, 1000);
    struct conditional_case {
        std::string note;
        std::string method;
        std::string headers;
        int status;  // 304, 200 (the whole file) or 206 (bytes 0-9)
    } cases[] = {
        {"If-None-Match with the tag", "GET", "If-None-Match: " + tag, 304},
        {"If-None-Match with another tag", "GET", "If-None-Match: \"other\"", 200},
        {"If-None-Match list holding the tag", "GET", "If-None-Match: \"a\", \"b\", " + tag, 304},
        {"If-None-Match list without blanks", "GET", "If-None-Match: \"a\"," + tag, 304},
        {"If-None-Match list without the tag", "GET", "If-None-Match: \"a\", \"b\"", 200},
        {"weak comparison", "GET", "If-None-Match: W/" + tag, 304},
        {"star", "GET", "If-None-Match: *", 304},
        {"tag without its quotes", "GET", "If-None-Match: " + bare, 200},
        {"If-None-Match on HEAD", "HEAD", "If-None-Match: " + tag, 304},
        {"If-None-Match beats a Range", "GET", "If-None-Match: " + tag + "\r\nRange: bytes=0-9", 304},
        {"POST is served whatever it carries", "POST", "If-None-Match: " + tag, 200},
        {"If-Modified-Since, the same second", "GET", "If-Modified-Since: " + fixed_date, 304},
        {"If-Modified-Since, later", "GET", "If-Modified-Since: Fri, 05 Mar 2021 00:00:00 GMT", 304},
        {"If-Modified-Since, one second earlier", "GET", "If-Modified-Since: Thu, 04 Mar 2021 05:06:06 GMT", 200},
        {"If-Modified-Since, RFC 850 form", "GET", "If-Modified-Since: Thursday, 04-Mar-21 05:06:07 GMT", 304},
        {"If-Modified-Since, RFC 850 form earlier", "GET", "If-Modified-Since: Wednesday, 03-Mar-21 05:06:07 GMT",
         200},
        {"If-Modified-Since, asctime form", "GET", "If-Modified-Since: Thu Mar  4 05:06:07 2021", 304},
        {"If-Modified-Since, asctime form earlier", "GET", "If-Modified-Since: Thu Mar  4 05:06:06 2021", 200},
        {"If-Modified-Since on HEAD", "HEAD", "If-Modified-Since: " + fixed_date, 304},
        {"unparseable date is ignored", "GET", "If-Modified-Since: yesterday", 200},
        {"impossible day is ignored", "GET", "If-Modified-Since: Thu, 32 Mar 2021 05:06:07 GMT", 200},
        {"impossible hour is ignored", "GET", "If-Modified-Since: Thu, 04 Mar 2021 25:06:07 GMT", 200},
        {"unknown month is ignored", "GET", "If-Modified-Since: Thu, 04 Foo 2021 05:06:07 GMT", 200},
        {"empty date is ignored", "GET", "If-Modified-Since: ", 200},
        {"date with trailing junk is ignored", "GET", "If-Modified-Since: " + fixed_date + " and more", 200},
        {"POST ignores If-Modified-Since", "POST", "If-Modified-Since: " + fixed_date, 200},
        {"a matching tag wins over an old date", "GET",
         "If-None-Match: " + tag + "\r\nIf-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 304},
        {"a differing tag wins over a matching date", "GET",
         "If-Modified-Since: " + fixed_date + "\r\nIf-None-Match: \"other\"", 200},
        {"If-Range with the tag keeps the range", "GET", "Range: bytes=0-9\r\nIf-Range: " + tag, 206},
        {"If-Range with another tag sends the whole file", "GET", "Range: bytes=0-9\r\nIf-Range: \"other\"", 200},
        {"If-Range with a weak tag never matches", "GET", "Range: bytes=0-9\r\nIf-Range: W/" + tag, 200},
        {"If-Range with the exact date keeps the range", "GET", "Range: bytes=0-9\r\nIf-Range: " + fixed_date, 206},
        {"If-Range with an earlier date", "GET", "Range: bytes=0-9\r\nIf-Range: Thu, 04 Mar 2021 05:06:06 GMT",
         200},
        {"If-Range with a later date", "GET", "Range: bytes=0-9\r\nIf-Range: Thu, 04 Mar 2021 05:06:08 GMT", 200},
        {"If-Range with a bad date", "GET", "Range: bytes=0-9\r\nIf-Range: someday", 200},
        {"If-Range before its Range", "GET", "If-Range: " + tag + "\r\nRange: bytes=0-9", 206},
        {"If-Range on HEAD", "HEAD", "Range: bytes=0-9\r\nIf-Range: \"other\"", 200},
        {"If-Range without a Range", "GET", "If-Range: " + tag, 200},
        {"header names in any case", "GET", "if-none-match: " + tag, 304},
    };
    for (const conditional_case& c : cases) {
        http_answer answer = get("doc.pdf", c.headers + "\r\n", c.method);
        bool head = c.method == "HEAD";
        switch (c.status) {
        case 304:
            EXPECT_EQ(answer.status_line, "HTTP/1.1 304 Not Modified") << c.note;
            EXPECT_EQ(answer.body, "") << c.note;
            break;
        case 200:
            EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << c.note;
            EXPECT_EQ(answer.header("Content-Length"), "1000") << c.note;
            EXPECT_FALSE(answer.has_header("Content-Range")) << c.note;
            EXPECT_TRUE(answer.body == (head ? "" : whole)) << c.note;
            break;
        case 206:
            EXPECT_EQ(answer.status_line, "HTTP/1.1 206 Partial content") << c.note;
            EXPECT_EQ(answer.header("Content-Range"), "bytes 0-9/1000") << c.note;
            EXPECT_TRUE(answer.body == (head ? "" : whole.substr(0, 10))) << c.note;
            break;
        }
        EXPECT_EQ(answer.header("ETag"), tag) << c.note;
        EXPECT_EQ(answer.header("Last-Modified"), fixed_date) << c.note;
    }
}

TEST_F(FileAnswerHeaders, NotModifiedHeaderBlockIsExact) {
    http_answer full = get("doc.pdf");
    for (const char* method : {"GET", "HEAD"}) {
        http_answer answer = get("doc.pdf", "If-None-Match: " + full.header("ETag") + "\r\n", method);
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Server", "Brisquel Technology Corp."},
            {"Date", answer.header("Date")},
            {"Cache-Control", "no-cache"},
            {"ETag", full.header("ETag")},
            {"Last-Modified", fixed_date},
            {"Connection", "close"},
        };
        EXPECT_EQ(answer.status_line, "HTTP/1.1 304 Not Modified") << method;
        EXPECT_EQ(answer.headers, expected) << method;
        EXPECT_EQ(answer.raw, answer.head) << method << ": nothing after the header block";
    }
}

TEST_F(FileAnswerHeaders, OnlyFileAnswersAreEverNotModified) {
    const std::string P = "/" + server.prefix;
    const std::string any = "If-None-Match: *\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    struct other_case {
        std::string request;
        std::string status_line;
    } cases[] = {
        {get_request(P + "/missing.pdf", "GET", any), "HTTP/1.1 404 Not Found"},
        {get_request(P + "/shelf", "GET", any), "HTTP/1.1 302 Found"},
        {get_request(P + "/../..", "GET", any), "HTTP/1.1 400 Bad Request"},
        {get_request("/_LOGIN_/" + server.password, "GET", any), "HTTP/1.1 200 Ok"},
        {get_request("/_LOGIN_/wrong", "GET", any), "HTTP/1.1 200 Ok"},
    };
    for (const other_case& c : cases) {
        http_answer answer = http_exchange(server.port, c.request);
        EXPECT_EQ(answer.status_line, c.status_line) << c.request;
        EXPECT_FALSE(answer.has_header("ETag")) << c.request;
    }
}

TEST(Validators, ErrorStateIsNeverNotModifiedNorRanged) {
    std::string parent = make_temp_dir();
    server_process server;
    server_options options;
    options.data_dir = parent + "/does-not-exist";
    ASSERT_TRUE(start_server(&server, options));
    const std::string any = "If-None-Match: *\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    for (const char* method : {"GET", "HEAD"}) {
        http_answer answer = http_exchange(server.port, request_for(server, "book.pdf", any, method));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << method;
        EXPECT_FALSE(answer.has_header("ETag")) << method;
        EXPECT_FALSE(answer.has_header("Accept-Ranges")) << method;
        EXPECT_EQ(answer.body, std::string(method) == "HEAD" ? "" : "ERROR:4002: chdir") << method;
    }
    stop_server(&server);
    remove_tree(parent);
}

// ---- Accept-Ranges -----------------------------------------------------------

TEST_F(FileAnswerHeaders, AcceptRangesOnFileAnswersOnly) {
    const std::string P = "/" + server.prefix;
    struct accept_case {
        std::string request;
        std::string status_line;
        bool accept_ranges;
    } cases[] = {
        {get_request(P + "/doc.pdf"), "HTTP/1.1 200 Ok", true},
        {get_request(P + "/doc.pdf", "HEAD"), "HTTP/1.1 200 Ok", true},
        {get_request(P + "/doc.pdf", "POST"), "HTTP/1.1 200 Ok", true},
        {get_request(P + "/doc.pdf", "GET", "Range: bytes=5-\r\n"), "HTTP/1.1 206 Partial content", true},
        {get_request(P + "/doc.pdf", "HEAD", "Range: bytes=-5\r\n"), "HTTP/1.1 206 Partial content", true},
        {get_request(P + "/size0.bin"), "HTTP/1.1 200 Ok", true},
        {get_request(P + "/shelf/"), "HTTP/1.1 200 Ok", true},
        {get_request(P + "/doc.pdf/extra"), "HTTP/1.1 200 Ok", true},
        {get_request(P + "/missing.pdf"), "HTTP/1.1 404 Not Found", false},
        {get_request(P + "/shelf"), "HTTP/1.1 302 Found", false},
        {get_request(P + "/../.."), "HTTP/1.1 400 Bad Request", false},
        {get_request(P + "/doc.pdf", "PUT"), "HTTP/1.1 501 Not Implemented", false},
        {get_request("/_LOGIN_/" + server.password), "HTTP/1.1 200 Ok", false},
        {get_request("/_LOGIN_/" + server.password, "GET", "Range: bytes=0-3\r\n"), "HTTP/1.1 200 Ok", false},
        {get_request(P + "/doc.pdf", "GET", "If-None-Match: *\r\n"), "HTTP/1.1 304 Not Modified", false},
    };
    for (const accept_case& c : cases) {
        http_answer answer = http_exchange(server.port, c.request);
        EXPECT_EQ(answer.status_line, c.status_line) << c.request;
        EXPECT_EQ(answer.has_header("Accept-Ranges"), c.accept_ranges) << c.request;
        if (c.accept_ranges) {
            EXPECT_EQ(answer.header("Accept-Ranges"), "bytes") << c.request;
        }
    }
}

TEST_F(FileAnswerHeaders, WholeFileHeaderBlockOrder) {
    http_answer answer = get("doc.pdf");
    EXPECT_EQ(header_names(answer),
              (std::vector<std::string>{"Server", "Date", "Cache-Control", "Content-Type", "Content-Length",
                                        "Accept-Ranges", "ETag", "Last-Modified", "Connection"}));
    http_answer part = get("doc.pdf", "Range: bytes=-1\r\n");
    EXPECT_EQ(header_names(part),
              (std::vector<std::string>{"Server", "Date", "Cache-Control", "Content-Type", "Content-Length",
                                        "Content-Range", "Accept-Ranges", "ETag", "Last-Modified", "Connection"}));
}

// ---- Content types ------------------------------------------------------------

TEST(ContentTypes, TodaysBookAndWebFiles) {
    struct type_case {
        const char* name;
        const char* type;
        bool scripts_off = false;  // typed by the fallback: Content-Security-Policy
    } cases[] = {
        {"book.epub", "application/epub+zip"},
        {"content.opf", "application/oebps-package+xml"},
        {"toc.ncx", "application/x-dtbncx+xml"},
        {"pdf.mjs", "text/javascript"},
        {"decoder.wasm", "application/wasm"},
        {"manifest.json", "application/json"},
        {"cover.webp", "image/webp"},
        {"cover.avif", "image/avif"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"serif.woff", "font/woff"},
        {"serif.woff2", "font/woff2"},
        {"serif.ttf", "font/ttf"},
        {"serif.otf", "font/otf"},
        {"chapter.m4a", "audio/mp4"},
        {"audiobook.m4b", "audio/mp4"},
        {"chapter.opus", "audio/ogg"},
        {"trailer.webm", "video/webm"},
        {"comic.cbz", "application/vnd.comicbook+zip"},
        {"comic.cbr", "application/vnd.comicbook-rar"},
        {"novel.fb2", "application/x-fictionbook+xml"},
        {"novel.mobi", "application/x-mobipocket-ebook"},
        {"novel.azw3", "application/vnd.amazon.ebook"},
        // Case does not matter, as for the older rows.
        {"BOOK.EPUB", "application/epub+zip"},
        {"Module.MJS", "text/javascript"},
        // The older rows keep their answers, names that match no row too.
        {"old.js", "application/x-javascript"},
        {"doc.pdf", "application/pdf"},
        {"notes.txt", "text/plain; charset=UTF-8"},
        {"page.html", "text/html; charset=UTF-8"},
        {"cover.png", "image/png"},
        {"unknown.qqq", "text/html; charset=UTF-8", true},
        {"no-extension", "text/html; charset=UTF-8", true},
        {"NOTES", "text/html; charset=UTF-8", true},
        {"notes.gz", "text/html; charset=UTF-8", true},
        {"archive.epub.gz", "application/epub+zip"},
        {"page.HTM", "text/html; charset=UTF-8"},
        {"page.html.gz", "text/html; charset=UTF-8"},
    };
    const std::string policy = "script-src 'none'; object-src 'none'";
    std::string dir = make_temp_dir();
    for (const type_case& c : cases) write_file(dir + "/" + c.name, "x");
    server_process server;
    ASSERT_TRUE(start_server_on(&server, dir));
    for (const type_case& c : cases) {
        http_answer answer = http_exchange(server.port, request_for(server, c.name, "", "HEAD"));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << c.name;
        EXPECT_EQ(answer.header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(answer.header("Content-Security-Policy"), c.scripts_off ? policy : "") << c.name;
    }
    // Every answer for such a file carries it: the whole, a part, a 304.
    http_answer whole = http_exchange(server.port, request_for(server, "NOTES"));
    http_answer part = http_exchange(server.port, request_for(server, "NOTES", "Range: bytes=0-0\r\n"));
    http_answer current =
        http_exchange(server.port, request_for(server, "NOTES", "If-None-Match: " + whole.header("ETag") + "\r\n"));
    EXPECT_EQ(part.status_line, "HTTP/1.1 206 Partial content");
    EXPECT_EQ(current.status_line, "HTTP/1.1 304 Not Modified");
    for (const http_answer* answer : {&whole, &part, &current})
        EXPECT_EQ(answer->header("Content-Security-Policy"), policy) << answer->status_line;
    EXPECT_EQ(http_exchange(server.port, request_for(server, "archive.epub.gz")).header("Content-Encoding"), "gzip");
    stop_server(&server);
    remove_tree(dir);
}

// ---- HEAD: the header block alone -----------------------------------------------

TEST_F(FileAnswerHeaders, HeadAnswersEndAtTheHeaderBlock) {
    const std::string P = "/" + server.prefix;
    struct head_case {
        std::string path;
        std::string headers;
        std::string status_line;
    } cases[] = {
        {P + "/missing.pdf", "", "HTTP/1.1 404 Not Found"},
        {P + "/shelf", "", "HTTP/1.1 302 Found"},
        {P + "/../..", "", "HTTP/1.1 400 Bad Request"},
        {P + "/doc.pdf", "Host: a/b\r\n", "HTTP/1.1 400 Bad Request"},
        {P + "/doc.pdf", "If-None-Match: *\r\n", "HTTP/1.1 304 Not Modified"},
        {P + "/doc.pdf", "", "HTTP/1.1 200 Ok"},
        {P + "/doc.pdf", "Range: bytes=-3\r\n", "HTTP/1.1 206 Partial content"},
    };
    for (const head_case& c : cases) {
        http_answer head = http_exchange(server.port, get_request(c.path, "HEAD", c.headers));
        http_answer get = http_exchange(server.port, get_request(c.path, "GET", c.headers));
        EXPECT_EQ(head.status_line, c.status_line) << c.path;
        EXPECT_EQ(head.raw, head.head) << c.path << ": nothing after the header block";
        EXPECT_EQ(without_date(head.head), without_date(get.head)) << c.path << ": the same block as GET";
    }
    // A custom error page is not sent for HEAD either.
    mkdir((dir + "/errors").c_str(), 0755);
    write_file(dir + "/errors/err404.html", "<p>custom</p>\n");
    http_answer custom = http_exchange(server.port, get_request(P + "/nothing", "HEAD"));
    EXPECT_EQ(custom.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(custom.raw, custom.head);
    unlink((dir + "/errors/err404.html").c_str());
    // Any other method still gets the page with its 501.
    http_answer other = http_exchange(server.port, get_request(P + "/doc.pdf", "PUT"));
    EXPECT_EQ(other.status_line, "HTTP/1.1 501 Not Implemented");
    EXPECT_NE(other.body.find("That method is not implemented."), std::string::npos);
}

}  // namespace
