// Routing: the path checks, the login route, the access prefix, the lookup
// with trimming, directories and index files, the open range and the error
// state; the Location line of a redirect; the login password comparison.
// The last part drives process_request as a whole over a socket pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "content/type_table.h"
#include "request/process_request.h"
#include "request/request_record.h"
#include "request/route.h"
#include "server/config.h"
#include "server/error_state.h"
#include "unit_support.h"

namespace {

constexpr const char* prefix = "0123456789ABCDEF";

// "/P" in a path stands for "/" and the access prefix.
std::string with_prefix(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == 'P' && i > 0 && path[i - 1] == '/')
            out += prefix;
        else
            out += path[i];
    }
    return out;
}

struct routed {
    route_decision decision;
    std::string file_name;      // "~" for null
    std::string trailing_path;  // "~" for null
};

const char* kind_name(route_kind kind) {
    switch (kind) {
    case ROUTE_CONTINUE: return "continue";
    case ROUTE_SERVE_FILE: return "serve file";
    case ROUTE_SERVE_TEXT: return "serve text";
    case ROUTE_FAIL: return "fail";
    case ROUTE_DROP: return "drop";
    case ROUTE_NO_ANSWER: return "no answer";
    }
    return "?";
}

class Route : public ::testing::Test {
protected:
    unit::temp_data_dir dir;
    std::string path_storage;  // the request text that url_path points into
    const char* saved_password = nullptr;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        unit::reset_process_state();
        saved_password = password;
        password = "secret";
        memcpy(path_insert, prefix, sizeof path_insert);

        ASSERT_TRUE(unit::write_file("book.epub", "EPUB!"));
        ASSERT_TRUE(unit::write_file("c.txt", "c"));
        ASSERT_EQ(mkdir("a", 0755), 0);
        ASSERT_TRUE(unit::write_file("a/c.txt", "a/c"));
        ASSERT_TRUE(unit::write_file("thousand.bin", std::string(1000, 'x')));
        // dir has both index names, dir2 only the second, empty neither.
        ASSERT_EQ(mkdir("dir", 0755), 0);
        ASSERT_TRUE(unit::write_file("dir/index.htm", "htm"));
        ASSERT_TRUE(unit::write_file("dir/index.html", "html!"));
        ASSERT_EQ(mkdir("dir2", 0755), 0);
        ASSERT_TRUE(unit::write_file("dir2/index.html", "html2"));
        ASSERT_EQ(mkdir("empty", 0755), 0);
    }
    void TearDown() override {
        password = saved_password;
        memset(path_insert, 0, sizeof path_insert);
        unit::reset_process_state();
    }

    // The path checks and, when they pass, the rest of the routing, as
    // process_request runs them for a decoded path and query.
    routed route(const std::string& path, const std::string& query = "", int open_range = 0) {
        unit::reset_process_state();
        reset_request_record();
        path_storage = path + '\0' + query;
        path_storage += '\0';
        req.url_path = path_storage.data();
        req.query = path_storage.data() + path.size() + 1;
        route_decision decision = check_request_path();
        if (decision.kind == ROUTE_CONTINUE) decision = route_target(open_range);
        return routed{decision, req.file_name ? req.file_name : "~",
                      req.trailing_path ? req.trailing_path : "~"};
    }
};

struct route_case {
    std::string path;  // "/P" stands for "/" and the access prefix
    std::string query;
    route_kind kind;
    int status;             // for ROUTE_FAIL
    const char* text;       // the fail text, or the served text
    const char* file_name;  // for ROUTE_SERVE_FILE
    const char* trailing;   // for ROUTE_SERVE_FILE; "~" for null
    const char* note;
};

TEST_F(Route, Table) {
    const char* not_found = "File not found.";
    const char* illegal = "Illegal filename.";
    const char* bad = "Bad filename.";
    const char* wrong_login = "ERROR:SDK AP DEVELOPER ERROR 2003";
    const std::vector<route_case> cases = {
        {"/P/book.epub", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "~", "plain"},
        {"/P//book.epub", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "~", "double slash"},
        {"/P/./book.epub", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "~", "dot segment"},
        {"/a/b/P/book.epub", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "~",
         "text before the prefix is dropped"},
        {"/Pxbook.epub", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "~",
         "the character after the prefix is skipped"},
        {"/P/a/b/../c.txt", "", ROUTE_SERVE_FILE, 0, nullptr, "a/c.txt", "~", "/../"},
        {"/../P/c.txt", "", ROUTE_SERVE_FILE, 0, nullptr, "c.txt", "~", "leading ../"},
        {"/x/../P/c.txt", "", ROUTE_SERVE_FILE, 0, nullptr, "c.txt", "~", "x/../"},
        {"/P/book.epub/extra/more", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "extra/more",
         "trimmed to the file"},
        {"/P/book.epub/", "", ROUTE_SERVE_FILE, 0, nullptr, "book.epub", "",
         "final slash of a file"},
        {"/P/a/c.txt/x", "", ROUTE_SERVE_FILE, 0, nullptr, "a/c.txt", "x", "trimmed once"},
        {"/P/missing.txt", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr, "missing"},
        {"/P/missing/deeper.txt", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr,
         "no shorter name exists either"},
        {"/P/", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr, "nothing after the prefix"},
        {"/P", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr,
         "the name ends right after the prefix"},
        {"/P/dir", "", ROUTE_FAIL, 302, "Directories must end with a slash.", nullptr, nullptr,
         "directory without its slash"},
        {"/P/dir/", "", ROUTE_SERVE_FILE, 0, nullptr, "dir/index.htm", "~",
         "index.htm comes first"},
        {"/P/dir2/", "", ROUTE_SERVE_FILE, 0, nullptr, "dir2/index.html", "~", "index.html"},
        {"/P/empty/", "", ROUTE_NO_ANSWER, 0, nullptr, nullptr, nullptr, "no index file"},
        {"/P/dir/missing.xml", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr,
         "a directory reached by trimming"},
        {"/P/empty/missing/x.xml", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr,
         "a directory reached by trimming twice"},
        {"/P/a", "x=1", ROUTE_FAIL, 302, "Directories must end with a slash.", nullptr, nullptr,
         "redirect with a query"},
        {"/book.epub", "", ROUTE_DROP, 0, nullptr, nullptr, nullptr, "no prefix"},
        {"/", "", ROUTE_DROP, 0, nullptr, nullptr, nullptr, "root"},
        {"/./", "", ROUTE_DROP, 0, nullptr, nullptr, nullptr, "root with a dot"},
        {"/0123456789ABCDE/book.epub", "", ROUTE_DROP, 0, nullptr, nullptr, nullptr,
         "15 digits of the prefix"},
        {"book.epub", "", ROUTE_FAIL, 400, bad, nullptr, nullptr, "no leading slash"},
        {"*", "", ROUTE_FAIL, 400, bad, nullptr, nullptr, "a star"},
        {"", "", ROUTE_FAIL, 400, bad, nullptr, nullptr, "empty path"},
        {"//etc/x", "", ROUTE_FAIL, 400, illegal, nullptr, nullptr, "absolute"},
        {"/..", "", ROUTE_FAIL, 400, illegal, nullptr, nullptr, "parent"},
        {"/../..", "", ROUTE_FAIL, 400, illegal, nullptr, nullptr, "parent twice"},
        {"//P/book.epub", "", ROUTE_FAIL, 400, illegal, nullptr, nullptr,
         "illegal before the prefix is looked for"},
        {"/P/..", "", ROUTE_FAIL, 400, illegal, nullptr, nullptr, "parent after the prefix"},
        {"/Px../x", "", ROUTE_FAIL, 400, illegal, nullptr, nullptr, "../ after the prefix"},
        {"/P//", "", ROUTE_FAIL, 404, not_found, nullptr, nullptr, "slashes after the prefix"},
        {"/_LOGIN_/secret", "", ROUTE_SERVE_TEXT, 0, prefix, nullptr, nullptr, "login"},
        {"/_LOGIN_/secret", "a=b", ROUTE_SERVE_TEXT, 0, prefix, nullptr, nullptr,
         "login with a query"},
        {"/a/b/_LOGIN_/secret", "", ROUTE_SERVE_TEXT, 0, prefix, nullptr, nullptr,
         "login mark anywhere"},
        {"/P/_LOGIN_/secret", "", ROUTE_SERVE_TEXT, 0, prefix, nullptr, nullptr,
         "login before the prefix"},
        {"/x/../_LOGIN_/secret", "", ROUTE_SERVE_TEXT, 0, prefix, nullptr, nullptr,
         "cleaned first"},
        {"/_LOGIN_/secret/", "", ROUTE_SERVE_TEXT, 0, wrong_login, nullptr, nullptr,
         "trailing slash is compared"},
        {"/_LOGIN_/secretx", "", ROUTE_SERVE_TEXT, 0, wrong_login, nullptr, nullptr, "longer"},
        {"/_LOGIN_/secre", "", ROUTE_SERVE_TEXT, 0, wrong_login, nullptr, nullptr, "shorter"},
        {"/_LOGIN_/Secret", "", ROUTE_SERVE_TEXT, 0, wrong_login, nullptr, nullptr, "case"},
        {"/_LOGIN_/", "", ROUTE_SERVE_TEXT, 0, wrong_login, nullptr, nullptr, "empty password"},
        {"/_LOGIN_/_LOGIN_/secret", "", ROUTE_SERVE_TEXT, 0, wrong_login, nullptr, nullptr,
         "the first mark counts"},
        {"/_login_/secret", "", ROUTE_DROP, 0, nullptr, nullptr, nullptr, "the mark is exact"},
    };
    for (const route_case& c : cases) {
        std::string path = with_prefix(c.path);
        SCOPED_TRACE(path + " (" + c.note + ")");
        routed r = route(path, c.query);
        ASSERT_EQ(r.decision.kind, c.kind) << kind_name(r.decision.kind);
        switch (c.kind) {
        case ROUTE_SERVE_FILE:
            EXPECT_EQ(r.file_name, c.file_name);
            EXPECT_EQ(r.trailing_path, c.trailing);
            break;
        case ROUTE_FAIL:
            EXPECT_EQ(r.decision.status, c.status);
            EXPECT_STREQ(r.decision.text, c.text);
            break;
        case ROUTE_SERVE_TEXT:
            EXPECT_STREQ(r.decision.text, c.text);
            break;
        default:
            break;
        }
        if (c.kind == ROUTE_SERVE_TEXT && strcmp(c.text, wrong_login) == 0) {
            ASSERT_NE(my_err_str, nullptr);
            EXPECT_STREQ(my_err_str, wrong_login) << "the child's error state";
        } else {
            EXPECT_EQ(my_err_str, nullptr);
        }
    }
}

TEST_F(Route, FailTitlesAndExtraHeaders) {
    routed r = route(with_prefix("/P/missing"));
    EXPECT_STREQ(r.decision.title, "Not Found");
    EXPECT_STREQ(r.decision.extra_header, "");

    r = route("nope");
    EXPECT_STREQ(r.decision.title, "Bad Request");
    EXPECT_STREQ(r.decision.extra_header, "");

    r = route(with_prefix("/P/dir"));
    EXPECT_STREQ(r.decision.title, "Found");
    EXPECT_EQ(std::string(r.decision.extra_header), with_prefix("Location: /P/dir/"));

    r = route(with_prefix("/x/..//P/./dir"), "x=1&y=%41");
    EXPECT_EQ(std::string(r.decision.extra_header), with_prefix("Location: /P/dir/?x=1&y=%41"))
        << "the cleaned path and the query as received";
}

TEST_F(Route, CleanedNameOfTheRoot) {
    routed r = route("/");
    EXPECT_EQ(r.decision.kind, ROUTE_DROP);
    EXPECT_EQ(r.file_name, "./");
}

TEST_F(Route, TheTargetIsDescribedBySb) {
    routed r = route(with_prefix("/P/dir2/"));
    ASSERT_EQ(r.decision.kind, ROUTE_SERVE_FILE);
    EXPECT_EQ(sb.st_size, 5) << "sb describes the chosen index file";
    EXPECT_TRUE(S_ISREG(sb.st_mode));

    r = route(with_prefix("/P/book.epub/extra"));
    ASSERT_EQ(r.decision.kind, ROUTE_SERVE_FILE);
    EXPECT_EQ(sb.st_size, 5);
}

TEST_F(Route, OpenRangeRunsToTheEndOfTheServedFile) {
    struct open_case {
        const char* path;
        int open_range;
        int64_t start;
        int64_t length;
    };
    const std::vector<open_case> cases = {
        {"/P/thousand.bin", 1, 100, 900},
        {"/P/thousand.bin", 1, 0, 1000},
        {"/P/thousand.bin", 1, 2000, -1000},
        {"/P/thousand.bin", 0, 100, -1},  // no open range: the length stays
        {"/P/dir/", 1, 1, 2},             // measured on dir/index.htm (3 bytes)
        {"/P/dir2/", 1, 2, 3},            // measured on dir2/index.html (5 bytes)
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.path);
        unit::reset_process_state();
        reset_request_record();
        path_storage = with_prefix(c.path) + std::string(2, '\0');
        req.url_path = path_storage.data();
        req.range_start = c.start;  // as the parser leaves them
        req.range_length = -1;
        ASSERT_EQ(check_request_path().kind, ROUTE_CONTINUE);
        ASSERT_EQ(route_target(c.open_range).kind, ROUTE_SERVE_FILE);
        EXPECT_EQ(req.range_length, c.length);
    }
}

// Names of exactly 511 bytes are looked up; longer ones count as not found.
TEST_F(Route, LongNames) {
    const std::string a(200, 'a'), b(200, 'b');
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((a + "/" + b).c_str(), 0755), 0);
    const std::string longest = a + "/" + b + "/" + std::string(109, 'c');  // 511 bytes
    const std::string too_long = a + "/" + b + "/" + std::string(110, 'c');  // 512 bytes
    ASSERT_EQ(longest.size(), stat_name_max);
    ASSERT_TRUE(unit::write_file(longest, "x"));
    ASSERT_TRUE(unit::write_file(too_long, "y"));

    routed r = route(with_prefix("/P/") + longest);
    ASSERT_EQ(r.decision.kind, ROUTE_SERVE_FILE);
    EXPECT_EQ(r.file_name, longest);

    // The 512-byte name is not looked up; trimming then finds the directory
    // above it, which does not hold what was asked for.
    r = route(with_prefix("/P/") + too_long);
    ASSERT_EQ(r.decision.kind, ROUTE_FAIL);
    EXPECT_EQ(r.decision.status, 404);

    r = route(with_prefix("/P/") + std::string(600, 'z'));
    ASSERT_EQ(r.decision.kind, ROUTE_FAIL);
    EXPECT_EQ(r.decision.status, 404);

    struct stat record;
    EXPECT_EQ(stat_target(longest.c_str(), &record), 0);
    EXPECT_EQ(record.st_size, 1);
    EXPECT_EQ(stat_target(too_long.c_str(), &record), -1);
}

TEST_F(Route, StatTarget) {
    struct stat record;
    memset(&record, 0, sizeof record);
    EXPECT_EQ(stat_target("book.epub", &record), 0);
    EXPECT_EQ(record.st_size, 5);
    EXPECT_EQ(stat_target("missing", &record), -1);
    EXPECT_EQ(stat_target("", &record), -1);
    EXPECT_EQ(stat_target("dir", &record), 0);
    EXPECT_TRUE(S_ISDIR(record.st_mode));

    // The error state does not look at the file system: only the size changes.
    set_startup_error("4002: chdir");
    memset(&record, 0, sizeof record);
    record.st_mode = S_IFDIR | 0755;
    record.st_mtime = 42;
    EXPECT_EQ(stat_target("missing", &record), 0);
    EXPECT_EQ(record.st_size, 17);
    EXPECT_EQ(record.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(record.st_mtime, 42);
}

struct error_state_case {
    std::string path;
    std::string query;
    route_kind kind;
    const char* file_name;
    const char* note;
};

TEST_F(Route, ErrorState) {
    const std::vector<error_state_case> cases = {
        {"/P/anything", "", ROUTE_SERVE_FILE, "anything", "any name is served"},
        {"/P/dir", "", ROUTE_SERVE_FILE, "dir", "no redirect"},
        {"/P/dir", "q=1", ROUTE_SERVE_FILE, "dir", "no redirect with a query"},
        {"/P/dir/", "", ROUTE_SERVE_FILE, "dir/", "no index search; the final slash stays"},
        {"/P/missing/x/", "", ROUTE_SERVE_FILE, "missing/x/", "no trimming"},
        {"/P/", "", ROUTE_SERVE_FILE, "", "nothing after the prefix"},
        {"/anything", "", ROUTE_DROP, nullptr, "the prefix is still needed"},
        {"/P/..", "", ROUTE_FAIL, nullptr, "names are still checked"},
        {"/_LOGIN_/secret", "", ROUTE_SERVE_TEXT, nullptr, "login still works"},
    };
    for (const error_state_case& c : cases) {
        std::string path = with_prefix(c.path);
        SCOPED_TRACE(path + " (" + c.note + ")");
        unit::reset_process_state();
        set_startup_error("4002: chdir");
        reset_request_record();
        path_storage = path + '\0' + c.query + '\0';
        req.url_path = path_storage.data();
        req.query = path_storage.data() + path.size() + 1;
        route_decision decision = check_request_path();
        if (decision.kind == ROUTE_CONTINUE) decision = route_target(0);
        ASSERT_EQ(decision.kind, c.kind) << kind_name(decision.kind);
        if (c.kind == ROUTE_SERVE_FILE) {
            EXPECT_STREQ(req.file_name, c.file_name);
            EXPECT_EQ(req.trailing_path, nullptr);
            EXPECT_EQ(sb.st_size, 17);
        }
        if (c.kind == ROUTE_SERVE_TEXT) {
            EXPECT_STREQ(decision.text, prefix);
        }
    }
}

TEST_F(Route, WrongLoginReplacesAnEarlierErrorText) {
    unit::reset_process_state();
    set_startup_error("4002: chdir");
    reset_request_record();
    path_storage = std::string("/_LOGIN_/wrong") + std::string(2, '\0');
    req.url_path = path_storage.data();
    ASSERT_EQ(check_request_path().kind, ROUTE_CONTINUE);
    route_decision decision = route_target(0);
    ASSERT_EQ(decision.kind, ROUTE_SERVE_TEXT);
    EXPECT_STREQ(decision.text, "ERROR:SDK AP DEVELOPER ERROR 2003");
    EXPECT_STREQ(my_err_str, "ERROR:SDK AP DEVELOPER ERROR 2003");
}

TEST_F(Route, ErrorStateOpenRangeUsesTheTextLength) {
    unit::reset_process_state();
    set_startup_error("4002: chdir");
    reset_request_record();
    path_storage = with_prefix("/P/book.epub") + std::string(2, '\0');
    req.url_path = path_storage.data();
    req.range_start = 5;
    ASSERT_EQ(check_request_path().kind, ROUTE_CONTINUE);
    ASSERT_EQ(route_target(1).kind, ROUTE_SERVE_FILE);
    EXPECT_EQ(req.range_length, 12);
}

struct location_case {
    std::string path;
    std::string query;
    std::string line;
    const char* note;
};

TEST(LocationLine, Encoding) {
    const std::vector<location_case> cases = {
        {"/P/dir", "", "Location: /P/dir/", "plain"},
        {"/P/dir", "x=1", "Location: /P/dir/?x=1", "with a query"},
        {"/P/a b", "", "Location: /P/a%20b/", "blank"},
        {"/P/a\r\nSet-Cookie: x", "", "Location: /P/a%0D%0ASet-Cookie:%20x/", "CR LF"},
        {"/P/a?b", "", "Location: /P/a%3Fb/", "question mark in a directory name"},
        {"/P/\"#%<>", "", "Location: /P/%22%23%25%3C%3E/", "quote, hash, percent, angles"},
        {"/P/\x01\x1f\x7f", "", "Location: /P/%01%1F%7F/", "control bytes"},
        {"/P/\xC3\xA9\xFF\x80", "", "Location: /P/%C3%A9%FF%80/", "bytes from 0x80"},
        {"/P/!$&'()*+,-.:;=@[]\\^_`{|}~", "",
         "Location: /P/!$&'()*+,-.:;=@[]\\^_`{|}~/", "other printable bytes stay"},
        {"/d", "a=%41&b=<>\"", "Location: /d/?a=%41&b=<>\"", "the query stays as received"},
        {"", "", "Location: /", "empty path"},
    };
    for (const location_case& c : cases) {
        char out[200];
        format_location_line(c.path.c_str(), c.query.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.line) << c.note;
    }
}

TEST(LocationLine, CutToTheBuffer) {
    struct cut_case {
        std::string path;
        size_t size;
        std::string line;
    };
    const std::vector<cut_case> cases = {
        {"/abc", 12, "Location: /"},
        {"/abc", 1, ""},
        {"/ ", 13, "Location: /%"},
        {"/ ", 14, "Location: /%2"},
        {"/ ", 15, "Location: /%20"},
        {"/ ", 16, "Location: /%20/"},
        {"/ab", 15, "Location: /ab/"},
    };
    for (const cut_case& c : cases) {
        std::vector<char> out(c.size + 8, '#');
        format_location_line(c.path.c_str(), "", out.data(), c.size);
        EXPECT_EQ(std::string(out.data()), c.line) << c.path << " in " << c.size;
        for (size_t i = c.size; i < out.size(); i++)
            EXPECT_EQ(out[i], '#') << "written past the buffer at " << i;
    }

    std::string long_path(20000, 'p');
    std::vector<char> out(10000);
    format_location_line(long_path.c_str(), "q", out.data(), out.size());
    EXPECT_EQ(strlen(out.data()), 9999u);
}

TEST(LoginPassword, ComparesWholeAndExact) {
    const char* saved = password;
    password = "secret";
    const std::vector<std::pair<const char*, bool>> cases = {
        {"secret", true},  {"", false},       {"secre", false},   {"secrets", false},
        {"Secret", false}, {"secreT", false}, {"secret/", false}, {"xecret", false},
    };
    for (const auto& [given, matches] : cases) EXPECT_EQ(login_password_matches(given), matches) << given;
    password = "";
    EXPECT_TRUE(login_password_matches(""));
    EXPECT_FALSE(login_password_matches("a"));
    password = saved;
}

// --- the whole request, over a socket pair ----------------------------------

class ProcessRequest : public Route {
protected:
    void SetUp() override {
        Route::SetUp();
        prepare_type_tables();
    }
    unit::child_result serve(const std::string& head) {
        unit::reset_process_state();
        return unit::run_in_child([] { process_request(); }, head, SOCK_STREAM);
    }
};

struct request_case {
    std::string head;  // "/P" stands for "/" and the access prefix
    int exit_status;
    std::string status_line;  // "" when nothing is sent
    std::string body_part;    // must occur in the answer
    const char* note;
};

TEST_F(ProcessRequest, Answers) {
    const std::vector<request_case> cases = {
        {"GET /P/book.epub HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 200 Ok", "\r\n\r\nEPUB!", "file"},
        {"GET /P%2Fbook.epub HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 200 Ok", "\r\n\r\nEPUB!",
         "decoded before the path rules"},
        {"HEAD /P/book.epub HTTP/1.0\r\n\r\n", 0, "HTTP/1.1 200 Ok", "Content-Length: 5\r\n",
         "HEAD"},
        {"GET /P/book.epub HTTP/1.1\r\nRange: bytes=1-\r\n\r\n", 0, "HTTP/1.1 206 Partial content",
         "Content-Range: bytes 1-4/5\r\nLast-Modified", "open range"},
        {"GET /_LOGIN_/secret HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 200 Ok",
         std::string("\r\n\r\n") + prefix, "login"},
        {"GET /P/dir HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 302 Found", "Location: /P/dir/\r\n",
         "redirect"},
        {"GET /P/missing HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 404 Not Found", "File not found.", "404"},
        {"\r\nGET /P/book.epub HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 400 Bad Request",
         "Can't parse request.", "empty first line"},
        {"", 1, "HTTP/1.1 400 Bad Request", "Can't parse request.", "nothing sent"},
        {"PUT /P/book.epub HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 501 Not Implemented",
         "That method is not implemented.", "method"},
        {"PUT /P/book.epub HTTP/1.1\r\nHost: a/b\r\n\r\n", 1, "HTTP/1.1 400 Bad Request",
         "Can't parse request.", "bad Host before the method"},
        {"PUT book.epub HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 501 Not Implemented",
         "That method is not implemented.", "method before the path"},
        {"GET book.epub HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 400 Bad Request", "Bad filename.",
         "no leading slash"},
        {"GET /.. HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 400 Bad Request", "Illegal filename.",
         "illegal name"},
        {"GET /book.epub HTTP/1.1\r\n\r\n", 1, "", "", "no prefix: no answer"},
        {"GET /P/empty/ HTTP/1.1\r\n\r\n", 0, "", "", "no index file: no answer"},
    };
    for (const request_case& c : cases) {
        std::string head = with_prefix(c.head);
        SCOPED_TRACE(head + " (" + c.note + ")");
        unit::child_result child = serve(head);
        EXPECT_EQ(child.exit_status, c.exit_status);
        std::string answer = child.all();
        if (c.status_line.empty()) {
            EXPECT_EQ(answer, "");
            continue;
        }
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
        EXPECT_NE(answer.find(with_prefix(c.body_part)), std::string::npos) << answer;
    }
}

TEST_F(ProcessRequest, ErrorStateAnswersWithTheErrorText) {
    unit::child_result child = unit::run_in_child(
        [] {
            set_startup_error("4002: chdir");
            process_request();
        },
        with_prefix("GET /P/dir/ HTTP/1.1\r\n\r\n"), SOCK_STREAM);
    EXPECT_EQ(child.exit_status, 0);
    std::string answer = child.all();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 Ok");
    EXPECT_NE(answer.find("Content-Length: 17\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.substr(answer.size() - 21), "\r\n\r\nERROR:4002: chdir");
}

TEST_F(ProcessRequest, SilentClientGets408) {
    unsigned saved = timeout_seconds;
    timeout_seconds = 1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The client sends part of a head and then nothing, keeping its side open.
    ASSERT_EQ(write(pair[0], "GET /x HTTP/1.1\r\n", 17), 17);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pair[0]);
        client_fd = pair[1];
        process_request();
        _exit(0);
    }
    close(pair[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pair[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(pair[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    timeout_seconds = saved;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 408 Request Timeout");
    EXPECT_NE(answer.find("No request appeared within a reasonable time period.\n"),
              std::string::npos);
}

}  // namespace
