// Routing: the path checks, the login route, the access prefix, the lookup
// with trimming, directories and index files and the error state; the
// Location line of a redirect; the login password comparison. The last part
// drives process_request as a whole over a socket pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "core/error_state.h"
#include "core/settings.h"
#include "request/connection.h"
#include "request/route.h"
#include "response/file_answer.h"
#include "server/child.h"
#include "unit_support.h"

using namespace shelfd;
using test_support::write_file;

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
    const route_decision* decision;
    std::string file_name;      // "~" for null
    std::string trailing_path;  // "~" for null
};

const char* kind_name(route_kind kind) {
    switch (kind) {
    case route_kind::file: return "file";
    case route_kind::text: return "text";
    case route_kind::error_text: return "error text";
    case route_kind::preflight: return "preflight";
    case route_kind::fail: return "fail";
    case route_kind::drop: return "drop";
    case route_kind::no_answer: return "no answer";
    case route_kind::catalog: return "catalog";
    case route_kind::comic_page: return "comic page";
    }
    return "?";
}

class Route : public ::testing::Test {
protected:
    unit::temp_data_dir dir;
    server_config config = dir.config();
    std::string path_storage;  // the request text that url_path points into
    std::unique_ptr<connection> conn;
    std::unique_ptr<route_decision> found;  // what routing found for conn

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        unit::clear_error_state();
        config.password = "secret";
        memcpy(config.access_prefix, prefix, sizeof config.access_prefix);

        write_file(dir.at("book.epub"), "EPUB!");
        write_file(dir.at("c.txt"), "c");
        ASSERT_EQ(mkdir(dir.at("a").c_str(), 0755), 0);
        write_file(dir.at("a/c.txt"), "a/c");
        write_file(dir.at("thousand.bin"), std::string(1000, 'x'));
        // dir has both index names, dir2 only the second, empty neither.
        ASSERT_EQ(mkdir(dir.at("dir").c_str(), 0755), 0);
        write_file(dir.at("dir/index.htm"), "htm");
        write_file(dir.at("dir/index.html"), "html!");
        ASSERT_EQ(mkdir(dir.at("dir2").c_str(), 0755), 0);
        write_file(dir.at("dir2/index.html"), "html2");
        ASSERT_EQ(mkdir(dir.at("empty").c_str(), 0755), 0);
    }
    void TearDown() override { unit::clear_error_state(); }

    // A fresh connection record whose decoded path and query are as given,
    // as parsing leaves them, in a child of a server in normal operation,
    // and a fresh decision for it.
    request_record& fresh_request(const std::string& path, const std::string& query = "") {
        unit::clear_error_state();
        conn = std::make_unique<connection>();
        found = std::make_unique<route_decision>();
        path_storage = path + '\0' + query;
        path_storage += '\0';
        conn->request.url_path = path_storage.data();
        conn->request.query = path_storage.data() + path.size() + 1;
        return conn->request;
    }

    // The routing of a decoded path and query, as the child runs it.
    routed route(const std::string& path, const std::string& query = "") {
        request_record& request = fresh_request(path, query);
        route_request(request, config, *found);
        return routed{found.get(), found->name ? found->name : "~",
                      found->trailing_path ? found->trailing_path : "~"};
    }
};

struct route_case {
    std::string path;  // "/P" stands for "/" and the access prefix
    std::string query;
    route_kind kind;
    int status;             // for route_kind::fail
    const char* text;       // the fail text, or the served text
    const char* file_name;  // for route_kind::file
    const char* trailing;   // for route_kind::file; "~" for null
    const char* note;
};

TEST_F(Route, Table) {
    const char* not_found = "File not found.";
    const char* illegal = "Illegal filename.";
    const char* bad = "Bad filename.";
    const char* wrong_login = "ERROR:SDK AP DEVELOPER ERROR 2003";
    const std::vector<route_case> cases = {
        {"/P/book.epub", "", route_kind::file, 0, nullptr, "book.epub", "~", "plain"},
        {"/P//book.epub", "", route_kind::file, 0, nullptr, "book.epub", "~", "double slash"},
        {"/P/./book.epub", "", route_kind::file, 0, nullptr, "book.epub", "~", "dot segment"},
        {"/a/b/P/book.epub", "", route_kind::file, 0, nullptr, "book.epub", "~",
         "text before the prefix is dropped"},
        {"/Pxbook.epub", "", route_kind::file, 0, nullptr, "book.epub", "~",
         "the character after the prefix is skipped"},
        {"/P/a/b/../c.txt", "", route_kind::file, 0, nullptr, "a/c.txt", "~", "/../"},
        {"/../P/c.txt", "", route_kind::file, 0, nullptr, "c.txt", "~", "leading ../"},
        {"/x/../P/c.txt", "", route_kind::file, 0, nullptr, "c.txt", "~", "x/../"},
        {"/P/book.epub/extra/more", "", route_kind::file, 0, nullptr, "book.epub", "extra/more",
         "trimmed to the file"},
        {"/P/book.epub/", "", route_kind::file, 0, nullptr, "book.epub", "",
         "final slash of a file"},
        {"/P/a/c.txt/x", "", route_kind::file, 0, nullptr, "a/c.txt", "x", "trimmed once"},
        {"/P/missing.txt", "", route_kind::fail, 404, not_found, nullptr, nullptr, "missing"},
        {"/P/missing/deeper.txt", "", route_kind::fail, 404, not_found, nullptr, nullptr,
         "no shorter name exists either"},
        {"/P/", "", route_kind::fail, 404, not_found, nullptr, nullptr, "nothing after the prefix"},
        {"/P", "", route_kind::fail, 404, not_found, nullptr, nullptr,
         "the name ends right after the prefix"},
        {"/P/dir", "", route_kind::fail, 302, "Directories must end with a slash.", nullptr, nullptr,
         "directory without its slash"},
        {"/P/dir/", "", route_kind::file, 0, nullptr, "dir/index.htm", "~",
         "index.htm comes first"},
        {"/P/dir2/", "", route_kind::file, 0, nullptr, "dir2/index.html", "~", "index.html"},
        {"/P/empty/", "", route_kind::no_answer, 0, nullptr, nullptr, nullptr, "no index file"},
        {"/P/dir/missing.xml", "", route_kind::fail, 404, not_found, nullptr, nullptr,
         "a directory reached by trimming"},
        {"/P/empty/missing/x.xml", "", route_kind::fail, 404, not_found, nullptr, nullptr,
         "a directory reached by trimming twice"},
        {"/P/a", "x=1", route_kind::fail, 302, "Directories must end with a slash.", nullptr, nullptr,
         "redirect with a query"},
        {"/book.epub", "", route_kind::drop, 0, nullptr, nullptr, nullptr, "no prefix"},
        {"/", "", route_kind::drop, 0, nullptr, nullptr, nullptr, "root"},
        {"/./", "", route_kind::drop, 0, nullptr, nullptr, nullptr, "root with a dot"},
        {"/0123456789ABCDE/book.epub", "", route_kind::drop, 0, nullptr, nullptr, nullptr,
         "15 digits of the prefix"},
        {"book.epub", "", route_kind::fail, 400, bad, nullptr, nullptr, "no leading slash"},
        {"*", "", route_kind::fail, 400, bad, nullptr, nullptr, "a star"},
        {"", "", route_kind::fail, 400, bad, nullptr, nullptr, "empty path"},
        {"//etc/x", "", route_kind::fail, 400, illegal, nullptr, nullptr, "absolute"},
        {"/..", "", route_kind::fail, 400, illegal, nullptr, nullptr, "parent"},
        {"/../..", "", route_kind::fail, 400, illegal, nullptr, nullptr, "parent twice"},
        {"//P/book.epub", "", route_kind::fail, 400, illegal, nullptr, nullptr,
         "illegal before the prefix is looked for"},
        {"/P/..", "", route_kind::fail, 400, illegal, nullptr, nullptr, "parent after the prefix"},
        {"/Px../x", "", route_kind::fail, 400, illegal, nullptr, nullptr, "../ after the prefix"},
        {"/P//", "", route_kind::fail, 404, not_found, nullptr, nullptr, "slashes after the prefix"},
        {"/_LOGIN_/secret", "", route_kind::text, 0, prefix, nullptr, nullptr, "login"},
        {"/_LOGIN_/secret", "a=b", route_kind::text, 0, prefix, nullptr, nullptr,
         "login with a query"},
        {"/a/b/_LOGIN_/secret", "", route_kind::text, 0, prefix, nullptr, nullptr,
         "login mark anywhere"},
        {"/P/_LOGIN_/secret", "", route_kind::text, 0, prefix, nullptr, nullptr,
         "login before the prefix"},
        {"/x/../_LOGIN_/secret", "", route_kind::text, 0, prefix, nullptr, nullptr,
         "cleaned first"},
        {"/_LOGIN_/secret/", "", route_kind::text, 0, wrong_login, nullptr, nullptr,
         "trailing slash is compared"},
        {"/_LOGIN_/secretx", "", route_kind::text, 0, wrong_login, nullptr, nullptr, "longer"},
        {"/_LOGIN_/secre", "", route_kind::text, 0, wrong_login, nullptr, nullptr, "shorter"},
        {"/_LOGIN_/Secret", "", route_kind::text, 0, wrong_login, nullptr, nullptr, "case"},
        {"/_LOGIN_/", "", route_kind::text, 0, wrong_login, nullptr, nullptr, "empty password"},
        {"/_LOGIN_/_LOGIN_/secret", "", route_kind::text, 0, wrong_login, nullptr, nullptr,
         "the first mark counts"},
        {"/_login_/secret", "", route_kind::drop, 0, nullptr, nullptr, nullptr, "the mark is exact"},
        // From fuzzing: the byte after the prefix is skipped unexamined, and
        // what is left may begin with "./"; "./.." climbs above the data
        // directory although none of the illegal forms matches it.
        {"/P../..", "", route_kind::fail, 400, illegal, nullptr, nullptr, "./.. after the prefix"},
        {std::string("/x.") + prefix + "y./..", "", route_kind::fail, 400, illegal, nullptr, nullptr,
         "./.. after a prefix inside a name"},
        {std::string("/a") + prefix + "%./..", "", route_kind::fail, 400, illegal, nullptr, nullptr,
         "./.. after a skipped %"},
        {"/Px./book.epub", "", route_kind::file, 0, nullptr, "./book.epub", "~",
         "./ that stays inside is served"},
        {"/P/book.epub/..", "", route_kind::fail, 404, not_found, nullptr, nullptr,
         "a final /.. cuts back to the prefix"},
    };
    for (const route_case& c : cases) {
        std::string path = with_prefix(c.path);
        SCOPED_TRACE(path + " (" + c.note + ")");
        routed r = route(path, c.query);
        ASSERT_EQ(r.decision->kind, c.kind) << kind_name(r.decision->kind);
        switch (c.kind) {
        case route_kind::file:
            EXPECT_EQ(r.file_name, c.file_name);
            EXPECT_EQ(r.trailing_path, c.trailing);
            break;
        case route_kind::fail:
            EXPECT_EQ(r.decision->status, c.status);
            EXPECT_STREQ(r.decision->text, c.text);
            break;
        case route_kind::text:
            EXPECT_STREQ(r.decision->text, c.text);
            break;
        default:
            break;
        }
        // A refused login answers its text and leaves the error state alone.
        EXPECT_EQ(error_text(), nullptr);
    }
}

TEST_F(Route, FailExtraHeaders) {
    routed r = route(with_prefix("/P/missing"));
    EXPECT_STREQ(r.decision->extra_header, "");

    r = route("nope");
    EXPECT_STREQ(r.decision->extra_header, "");

    r = route(with_prefix("/P/dir"));
    EXPECT_EQ(r.decision->status, 302);
    EXPECT_EQ(std::string(r.decision->extra_header), with_prefix("Location: /P/dir/"));

    r = route(with_prefix("/x/..//P/./dir"), "x=1&y=%41");
    EXPECT_EQ(std::string(r.decision->extra_header), with_prefix("Location: /P/dir/?x=1&y=%41"))
        << "the cleaned path and the query as received";
}

// The gate: only requests with the prefix or on the login route pass it (and
// may carry cross-origin lines); a preflight past it is answered without a
// lookup, in the error state too; one without the prefix gets no answer.
TEST_F(Route, GateAndPreflights) {
    struct gate_case {
        std::string path;
        http_method method;
        bool error_state;
        route_kind kind;
        bool gate_passed;
        const char* note;
    } cases[] = {
        {"/P/book.epub", http_method::get, false, route_kind::file, true, "a file"},
        {"/P/missing", http_method::get, false, route_kind::fail, true, "a missing file"},
        {"/_LOGIN_/secret", http_method::get, false, route_kind::text, true, "the login"},
        {"/_LOGIN_/wrong", http_method::get, false, route_kind::text, true, "a refused login"},
        {"/book.epub", http_method::get, false, route_kind::drop, false, "no prefix"},
        {"/P/book.epub", http_method::options, false, route_kind::preflight, true, "a preflight for a file"},
        {"/P/missing", http_method::options, false, route_kind::preflight, true, "no lookup for a preflight"},
        {"/P/book.epub", http_method::options, true, route_kind::preflight, true, "in the error state"},
        {"/_LOGIN_/secret", http_method::options, false, route_kind::preflight, true, "a preflight to the login"},
        {"/book.epub", http_method::options, false, route_kind::drop, false, "a preflight without the prefix"},
    };
    for (const gate_case& c : cases) {
        SCOPED_TRACE(c.note);
        request_record& request = fresh_request(with_prefix(c.path));
        request.method = c.method;
        if (c.error_state) enter_error_state(error_code::data_dir_unreachable);
        route_request(request, config, *found);
        EXPECT_STREQ(kind_name(found->kind), kind_name(c.kind));
        EXPECT_EQ(found->gate_passed, c.gate_passed);
    }
}

TEST_F(Route, CleanedNameOfTheRoot) {
    routed r = route("/");
    EXPECT_EQ(r.decision->kind, route_kind::drop);
    EXPECT_EQ(r.file_name, "./");
}

// The file to serve is opened by routing and travels with the decision,
// with the fstat of its descriptor.
TEST_F(Route, TheDecisionCarriesTheOpenedFile) {
    for (const char* path : {"/P/dir2/", "/P/book.epub/extra", "/P/book.epub"}) {
        SCOPED_TRACE(path);
        routed r = route(with_prefix(path));
        ASSERT_EQ(r.decision->kind, route_kind::file);
        ASSERT_TRUE(r.decision->file.fd.valid());
        struct stat now;
        ASSERT_EQ(fstat(r.decision->file.fd.get(), &now), 0);
        EXPECT_EQ(now.st_ino, r.decision->file.status.st_ino);
        EXPECT_EQ(r.decision->file.status.st_size, 5) << "the file, or the chosen index file";
        EXPECT_TRUE(S_ISREG(r.decision->file.status.st_mode));
    }
}

// Only regular files are served: a named pipe or a socket is refused (403)
// before anything opens it, and an index name that is a directory or a pipe
// counts as absent (the next index name is tried).
TEST_F(Route, OnlyRegularFilesAreServed) {
    ASSERT_EQ(mkfifo(dir.at("pipe.txt").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.at("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.at("d1/index.htm").c_str(), 0755), 0);
    write_file(dir.at("d1/index.html"), "html");
    ASSERT_EQ(mkdir(dir.at("d2").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.at("d2/index.htm").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.at("d3").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.at("d3/index.htm").c_str(), 0755), 0);

    routed r = route(with_prefix("/P/pipe.txt"));
    ASSERT_EQ(r.decision->kind, route_kind::fail);
    EXPECT_EQ(r.decision->status, 403);
    r = route(with_prefix("/P/pipe.txt/more"));
    ASSERT_EQ(r.decision->kind, route_kind::fail);
    EXPECT_EQ(r.decision->status, 403);

    r = route(with_prefix("/P/d1/"));
    ASSERT_EQ(r.decision->kind, route_kind::file);
    EXPECT_EQ(r.file_name, "d1/index.html");
    r = route(with_prefix("/P/d2/"));
    EXPECT_EQ(r.decision->kind, route_kind::no_answer);
    r = route(with_prefix("/P/d3/"));
    EXPECT_EQ(r.decision->kind, route_kind::no_answer);
}

// The range is placed on the file routing found (an index file too), when
// the answer is built: the bytes of the body.
TEST_F(Route, OpenRangeRunsToTheEndOfTheServedFile) {
    struct open_case {
        const char* path;
        bool open;
        int64_t start;
        int64_t body_length;
    };
    const std::vector<open_case> cases = {
        {"/P/thousand.bin", true, 100, 900},
        {"/P/thousand.bin", true, 0, 1000},
        {"/P/thousand.bin", true, 2000, 0},  // past the end: the 416 page, no body
        {"/P/dir/", true, 1, 2},   // measured on dir/index.htm (3 bytes)
        {"/P/dir2/", true, 2, 3},  // measured on dir2/index.html (5 bytes)
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.path);
        request_record& request = fresh_request(with_prefix(c.path));
        request.range.present = true;  // as the parser leaves them
        request.range.open = c.open;
        request.range.start = c.start;
        route_request(request, config, *found);
        ASSERT_EQ(found->kind, route_kind::file);
        EXPECT_EQ(request.range.length, -1) << "routing leaves the range alone";
        answer_record answer;
        answer_file(request, *found, config, answer);
        EXPECT_EQ(answer.body_length, c.body_length);
    }
}

// Names up to the bound of the area index names are built in are looked up;
// longer ones count as not found.
TEST_F(Route, LongNames) {
    const std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
    ASSERT_EQ(mkdir(dir.at(a).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.at(a + "/" + b).c_str(), 0755), 0);
    const std::string long_name = a + "/" + b + "/" + std::string(200, 'c');  // 602 bytes
    write_file(dir.at(long_name), "x");

    routed r = route(with_prefix("/P/") + long_name);
    ASSERT_EQ(r.decision->kind, route_kind::file);
    EXPECT_EQ(r.file_name, long_name);

    // A long name that does not exist: trimming then finds the directory
    // above it, which does not hold what was asked for.
    r = route(with_prefix("/P/") + a + "/" + b + "/" + std::string(201, 'c'));
    ASSERT_EQ(r.decision->kind, route_kind::fail);
    EXPECT_EQ(r.decision->status, 404);

    r = route(with_prefix("/P/") + std::string(600, 'z'));
    ASSERT_EQ(r.decision->kind, route_kind::fail);
    EXPECT_EQ(r.decision->status, 404);

    struct stat record;
    EXPECT_TRUE(stat_target(dir.fd(), long_name.c_str(), record));
    EXPECT_EQ(record.st_size, 1);
    // "./" steps make names of any length for the same file.
    auto spelled = [](size_t steps) {
        std::string name;
        for (size_t i = 0; i < steps; i++) name += "./";
        return name + "c.txt";
    };
    EXPECT_TRUE(stat_target(dir.fd(), spelled(1500).c_str(), record)) << "3005 bytes";
    EXPECT_FALSE(stat_target(dir.fd(), spelled(stat_name_max / 2).c_str(), record)) << "past the bound";
}

TEST_F(Route, StatTarget) {
    struct stat record = {};
    EXPECT_TRUE(stat_target(dir.fd(), "book.epub", record));
    EXPECT_EQ(record.st_size, 5);
    EXPECT_FALSE(stat_target(dir.fd(), "missing", record));
    EXPECT_FALSE(stat_target(dir.fd(), "", record));
    EXPECT_TRUE(stat_target(dir.fd(), "dir", record));
    EXPECT_TRUE(S_ISDIR(record.st_mode));
}

struct error_state_case {
    std::string path;
    std::string query;
    route_kind kind;
    const char* file_name;
    const char* note;
};

// In the error state the file system is not consulted: any name after the
// access prefix is answered with the error text, and the target record stays
// as it was (zero size, mode and time).
TEST_F(Route, ErrorState) {
    const std::vector<error_state_case> cases = {
        {"/P/anything", "", route_kind::error_text, "anything", "any name is served"},
        {"/P/book.epub", "", route_kind::error_text, "book.epub", "an existing file too"},
        {"/P/dir", "", route_kind::error_text, "dir", "no redirect"},
        {"/P/dir", "q=1", route_kind::error_text, "dir", "no redirect with a query"},
        {"/P/dir/", "", route_kind::error_text, "dir/", "no index search; the final slash stays"},
        {"/P/empty/", "", route_kind::error_text, "empty/", "no silent close either"},
        {"/P/missing/x/", "", route_kind::error_text, "missing/x/", "no trimming"},
        {"/P/", "", route_kind::error_text, "", "nothing after the prefix"},
        {"/anything", "", route_kind::drop, nullptr, "the prefix is still needed"},
        {"/P/..", "", route_kind::fail, nullptr, "names are still checked"},
        {"/P../..", "", route_kind::fail, nullptr, "names after the prefix too"},
        {"/_LOGIN_/secret", "", route_kind::text, nullptr, "login still works"},
    };
    for (const error_state_case& c : cases) {
        std::string path = with_prefix(c.path);
        SCOPED_TRACE(path + " (" + c.note + ")");
        request_record& request = fresh_request(path, c.query);
        enter_error_state(error_code::data_dir_unreachable);
        route_request(request, config, *found);
        const route_decision& decision = *found;
        ASSERT_EQ(decision.kind, c.kind) << kind_name(decision.kind);
        if (c.kind == route_kind::error_text) {
            EXPECT_STREQ(decision.name, c.file_name);
            EXPECT_EQ(decision.trailing_path, nullptr);
            EXPECT_FALSE(decision.file.fd.valid());
            EXPECT_EQ(decision.file.status.st_size, 0);
            EXPECT_EQ(decision.file.status.st_mode, 0u);
            EXPECT_EQ(decision.file.status.st_mtime, 0);
        }
        if (c.kind == route_kind::fail) {
            EXPECT_EQ(decision.status, 400);
        }
        if (c.kind == route_kind::text) {
            EXPECT_STREQ(decision.text, prefix);
        }
        EXPECT_STREQ(error_text(), "ERROR:4002: chdir") << "routing keeps the error text";
    }
}

// A wrong login in the error state answers the refused login's text, not
// the error text, and leaves the error text as it was.
TEST_F(Route, WrongLoginInTheErrorStateAnswersItsOwnText) {
    request_record& request = fresh_request("/_LOGIN_/wrong");
    enter_error_state(error_code::data_dir_unreachable);
    route_request(request, config, *found);
    const route_decision& decision = *found;
    ASSERT_EQ(decision.kind, route_kind::text);
    EXPECT_STREQ(decision.text, "ERROR:SDK AP DEVELOPER ERROR 2003");
    EXPECT_STREQ(error_text(), "ERROR:4002: chdir");
}

TEST_F(Route, ErrorStateOpenRangeUsesTheTextLength) {
    request_record& request = fresh_request(with_prefix("/P/book.epub"));
    enter_error_state(error_code::data_dir_unreachable);
    request.range.present = true;
    request.range.open = true;
    request.range.start = 5;
    route_request(request, config, *found);
    ASSERT_EQ(found->kind, route_kind::error_text);
    answer_record answer;
    answer_error_text(request, *found, config, answer, error_text());
    EXPECT_EQ(answer.body_length, 12);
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
        // From fuzzing: a query with a control byte other than CR, LF or tab
        // (which end the request line's words) went into the line as it was.
        {"/P/dir", "x=/\x1f" "dir\x01\x7f" "end", "Location: /P/dir/?x=/%1Fdir%01%7Fend",
         "control bytes of the query"},
        {"/P/dir", "x=1&y=%41+z", "Location: /P/dir/?x=1&y=%41+z",
         "an ordinary query goes back byte for byte, escapes included"},
        {"/P/dir", "q=\xc3\xa9", "Location: /P/dir/?q=\xc3\xa9",
         "bytes from 0x80 of the query are no control bytes"},
    };
    for (const location_case& c : cases) {
        char out[200];
        format_location_line(c.path.c_str(), c.query.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.line) << c.note;
    }
}

bool has_control_byte(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// From fuzzing, as above: whatever byte the path or the query holds, the
// redirect's extra header is one clean line.
TEST(LocationLine, NeverHoldsControlBytes) {
    char line[64];
    for (int c = 1; c < 256; c++) {
        char text[4] = {'a', static_cast<char>(c), 'b', '\0'};
        format_location_line("/d", text, line, sizeof line);
        EXPECT_FALSE(has_control_byte(line)) << "query byte " << c;
        format_location_line(text, "", line, sizeof line);
        EXPECT_FALSE(has_control_byte(line)) << "path byte " << c;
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

// A redirect either fits a header line whole, CR LF included, or is
// refused: the line is never sent cut.
TEST(LocationLine, FitsAHeaderLineWholeOrIsRefused) {
    // "Location: " + path + "/" and CR LF and the NUL fill the line area at
    // a path of header_line_size - 14 bytes.
    const size_t longest = header_line_size - 14;
    struct fit_case {
        std::string path;
        std::string query;
        bool fits;
        const char* note;
    };
    const std::vector<fit_case> cases = {
        {"/" + std::string(longest - 1, 'a'), "", true, "the longest path that fits"},
        {"/" + std::string(longest, 'a'), "", false, "one byte more"},
        {"/" + std::string(longest - 3, 'a') + " ", "", false, "one byte encoded as three"},
        {"/" + std::string(longest - 2, 'a'), "q", false, "the query's \"?\" and byte"},
        {"/" + std::string(longest - 5, 'a'), "q", true, "a query that still fits"},
        {"/", std::string(header_line_size, 'q'), false, "a long query"},
    };
    std::vector<char> out(header_line_size);
    for (const fit_case& c : cases) {
        bool fits = format_location_line(c.path.c_str(), c.query.c_str(), out.data(), out.size());
        EXPECT_EQ(fits, c.fits) << c.note;
        if (c.fits) {
            std::string expected = "Location: " + c.path + "/" + (c.query.empty() ? "" : "?" + c.query);
            EXPECT_EQ(std::string(out.data()), expected) << c.note;
        }
    }
}

TEST_F(Route, ARedirectTooLongForItsLineIsABadRequest) {
    const std::string filler(header_line_size, 'a');
    routed result = route(with_prefix("/" + filler + "/P/dir"));
    EXPECT_EQ(result.decision->kind, route_kind::fail);
    EXPECT_EQ(result.decision->status, 400);
    EXPECT_STREQ(result.decision->extra_header, "");
    EXPECT_STREQ(result.decision->text, "Path too long to redirect.");
}

// Every password that start-up accepts logs in through the real login route,
// whatever the cleaning of the path does: all texts of up to 7 bytes made
// of "a", "." and "/".
TEST_F(Route, EveryPasswordStartUpAcceptsLogsIn) {
    const char alphabet[] = {'a', '.', '/'};
    std::vector<std::string> texts = {""};
    for (int length = 1; length <= 7; length++) {
        std::vector<std::string> longer;
        for (const std::string& text : texts)
            for (char c : alphabet) longer.push_back(text + c);
        texts = longer;
        for (const std::string& text : texts) {
            if (!password_is_usable(text.c_str())) continue;
            config.password = text.c_str();
            routed result = route("/_LOGIN_/" + text);
            EXPECT_EQ(result.decision->kind, route_kind::text) << text;
            EXPECT_EQ(result.decision->text, config.access_prefix) << text;
        }
    }
}

TEST(LoginPassword, ComparesWholeAndExact) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"secret", true},  {"", false},       {"secre", false},   {"secrets", false},
        {"Secret", false}, {"secreT", false}, {"secret/", false}, {"xecret", false},
    };
    for (const auto& [given, matches] : cases)
        EXPECT_EQ(login_password_matches(given, "secret"), matches) << given;
    EXPECT_TRUE(login_password_matches("", ""));
    EXPECT_FALSE(login_password_matches("a", ""));
}

// --- the whole request, over a socket pair ----------------------------------

// process_request ends the process on every path: each request runs in a
// forked child.
class ProcessRequest : public Route {
protected:
    unit::client_view serve(const std::string& head) {
        return unit::run_in_child([this](int fd) { process_request(fd, {}, config); }, head, SOCK_STREAM);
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
         "Content-Range: bytes 1-4/5\r\nAccept-Ranges: bytes\r\n", "open range"},
        {"GET /P/book.epub HTTP/1.1\r\nRange: bytes=-2\r\n\r\n", 0, "HTTP/1.1 206 Partial content",
         "Content-Range: bytes 3-4/5\r\n", "suffix range"},
        {"GET /P/book.epub HTTP/1.1\r\nIf-None-Match: *\r\n\r\n", 0, "HTTP/1.1 304 Not Modified",
         "Connection: close\r\n\r\n", "revalidated"},
        {"HEAD /P/missing HTTP/1.1\r\n\r\n", 1, "HTTP/1.1 404 Not Found", "Connection: close\r\n\r\n",
         "HEAD of a missing file"},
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
        unit::client_view child = serve(head);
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

// Requests that came together (pipelined) are answered one after another
// while the server runs; once it has ended, by the card or by a stop, no
// further one is answered, even though no wait ever watched for the end:
// the answer under way is finished and the connection closes.
TEST_F(ProcessRequest, PipelinedRequestsStopWithTheServer) {
    config.keep_alive_seconds = 5;
    const std::string one = with_prefix("GET /P/book.epub HTTP/1.1\r\n\r\n");
    enum class server { running, card_gone, stopped };
    const std::vector<std::pair<server, size_t>> cases = {
        {server::running, 3}, {server::card_gone, 1}, {server::stopped, 1}};
    for (const auto& [state, answers] : cases) {
        SCOPED_TRACE(static_cast<int>(state));
        int life[2];
        ASSERT_EQ(pipe(life), 0);
        if (state == server::card_gone) {
            ASSERT_EQ(write(life[1], "", 1), 1);
        }
        if (state == server::stopped) close(life[1]);
        int end_fd = life[0];
        unit::client_view child = unit::run_in_child(
            [&](int fd) { process_request(fd, {end_fd, -1}, config); }, one + one + one, SOCK_STREAM);
        close(life[0]);
        if (state != server::stopped) close(life[1]);
        EXPECT_EQ(child.exit_status, 0);
        std::string all = child.all();
        size_t count = 0;
        const std::string status = "HTTP/1.1 200 Ok";
        for (size_t at = all.find(status); at != std::string::npos; at = all.find(status, at + 1)) count++;
        EXPECT_EQ(count, answers) << all;
        EXPECT_EQ(all.substr(all.size() - 5), "EPUB!") << "the last answer is whole";
    }
}

TEST_F(ProcessRequest, ErrorStateAnswersWithTheErrorText) {
    enter_error_state(error_code::data_dir_unreachable);
    unit::client_view child = serve(with_prefix("GET /P/dir/ HTTP/1.1\r\n\r\n"));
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
    config.timeout_seconds = 1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The client sends part of a head and then nothing, keeping its side open.
    ASSERT_EQ(write(pair[0], "GET /x HTTP/1.1\r\n", 17), 17);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pair[0]);
        process_request(pair[1], {}, config);
        _exit(0);
    }
    close(pair[1]);
    std::string answer = unit::client_view{unit::read_until_closed(pair[0])}.all();
    close(pair[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 408 Request Timeout");
    EXPECT_NE(answer.find("No request appeared within a reasonable time period.\n"),
              std::string::npos);
}

}  // namespace
