// What an app that embeds the server relies on, through the real binary:
// pages of another origin reading answers (SHELFD_ALLOW_ORIGINS, preflights),
// file answers that clients revalidate, the start-up line that gives the
// base URL (SHELFD_ANNOUNCE, port 0), the reason on stderr when the data
// directory cannot be entered, and the settings refused at start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string app_origin = "https://appassets.androidplatform.net";
const std::string exposed = "Accept-Ranges, Content-Range, Content-Length, ETag, Last-Modified";

// The cross-origin lines of an answer ("Vary" and "Access-Control-*"), in
// order, as "Name: value".
std::vector<std::string> cross_origin_lines(const http_answer& answer) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : answer.headers)
        if (name == "Vary" || name.rfind("Access-Control-", 0) == 0) lines.push_back(name + ": " + value);
    return lines;
}

// A server with a data directory holding doc.pdf (1000 bytes whose values
// tell their offsets) and the settings of the suite.
struct embedded_server {
    std::string dir;
    server_process server;
    void start(const env_list& env) {
        dir = make_temp_dir();
        write_file(dir + "/doc.pdf", offset_bytes(0, 1000));
        mkdir((dir + "/shelf").c_str(), 0755);
        write_file(dir + "/shelf/index.html", "<p>shelf</p>\n");
        ASSERT_TRUE(start_server_on(&server, dir, env));
    }
    void stop() { stop_and_remove(&server, dir); }
    http_answer ask(const std::string& method, const std::string& path, const std::string& headers = "") {
        std::string full = path;
        if (full.rfind("/P/", 0) == 0) full = "/" + server.prefix + full.substr(2);
        return http_exchange(server.port, get_request(full, method, headers));
    }
};

// ---- A list of origins ---------------------------------------------------------

struct ListedOrigins : ::testing::Test {
    static embedded_server shelf;
    static void SetUpTestSuite() { shelf.start({{"SHELFD_ALLOW_ORIGINS", app_origin + ", null"}}); }
    static void TearDownTestSuite() { shelf.stop(); }
};
embedded_server ListedOrigins::shelf;

struct origin_case {
    std::string method;
    std::string path;     // "/P/" stands for the access prefix
    std::string headers;
    std::string status_line;
    std::vector<std::string> lines;  // the cross-origin lines, in order
    const char* note;
};

// Asks each case of the table and checks its status line and cross-origin
// lines; a preflight's 204 has no body and is not cached as a file.
void expect_origin_cases(embedded_server& shelf, const std::vector<origin_case>& cases) {
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.note);
        http_answer answer = shelf.ask(c.method, c.path, c.headers);
        EXPECT_EQ(answer.status_line, c.status_line);
        EXPECT_EQ(cross_origin_lines(answer), c.lines);
        if (c.method == "OPTIONS") {
            EXPECT_FALSE(answer.has_header("Content-Length")) << "a 204 announces no body";
            EXPECT_EQ(answer.body, "");
            EXPECT_FALSE(answer.has_header("Cache-Control"));
        }
    }
}

TEST_F(ListedOrigins, AnswersAndPreflights) {
    const std::string origin = "Origin: " + app_origin + "\r\n";
    const std::string vary = "Vary: Origin";
    const std::string allow = "Access-Control-Allow-Origin: " + app_origin;
    const std::string expose = "Access-Control-Expose-Headers: " + exposed;
    const std::vector<std::string> preflight = {
        vary, allow, "Access-Control-Allow-Methods: GET, HEAD, POST",
        "Access-Control-Allow-Headers: Range, If-None-Match, If-Modified-Since, If-Range",
        "Access-Control-Max-Age: 86400"};
    std::vector<std::string> private_network = preflight;
    private_network.push_back("Access-Control-Allow-Private-Network: true");
    const std::string etag = shelf.ask("GET", "/P/doc.pdf").header("ETag");
    const std::string password = shelf.server.password;
    const std::vector<origin_case> cases = {
        {"GET", "/P/doc.pdf", origin, "HTTP/1.1 200 Ok", {vary, allow, expose}, "a file"},
        {"HEAD", "/P/doc.pdf", origin, "HTTP/1.1 200 Ok", {vary, allow, expose}, "HEAD"},
        {"POST", "/P/doc.pdf", origin, "HTTP/1.1 200 Ok", {vary, allow, expose}, "POST"},
        {"GET", "/P/doc.pdf", origin + "Range: bytes=100-199\r\n", "HTTP/1.1 206 Partial content",
         {vary, allow, expose}, "a range"},
        {"GET", "/P/doc.pdf", origin + "If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified",
         {vary, allow, expose}, "a revalidation"},
        {"GET", "/P/missing.pdf", origin, "HTTP/1.1 404 Not Found", {vary, allow, expose},
         "an error page past the gate: a script can read the 404"},
        {"GET", "/P/shelf", origin, "HTTP/1.1 302 Found", {vary, allow, expose}, "a redirect past the gate"},
        {"GET", "/_LOGIN_/" + password, origin, "HTTP/1.1 200 Ok", {vary, allow, expose}, "the login"},
        {"GET", "/_LOGIN_/wrong", origin, "HTTP/1.1 200 Ok", {vary, allow, expose}, "a refused login"},
        {"GET", "/P/doc.pdf", "Origin: null\r\n", "HTTP/1.1 200 Ok",
         {vary, "Access-Control-Allow-Origin: null", expose}, "the listed opaque origin"},
        {"GET", "/P/doc.pdf", "", "HTTP/1.1 200 Ok", {vary}, "no Origin: Vary all the same"},
        {"GET", "/P/doc.pdf", "Origin: https://evil.example\r\n", "HTTP/1.1 200 Ok", {vary},
         "an origin not in the list"},
        {"GET", "/P/doc.pdf", "Origin: " + app_origin + "/\r\n", "HTTP/1.1 200 Ok", {vary},
         "not byte for byte: a final slash"},
        {"GET", "/P/doc.pdf", "Origin: " + app_origin + ", https://evil.example\r\n", "HTTP/1.1 200 Ok",
         {vary}, "not byte for byte: a list"},
        {"GET", "/P/doc.pdf", "Origin:   " + app_origin + "  \r\n", "HTTP/1.1 200 Ok", {vary, allow, expose},
         "blanks around the value are not part of it"},
        {"OPTIONS", "/P/doc.pdf",
         origin + "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: if-none-match\r\n",
         "HTTP/1.1 204 No Content", preflight, "a preflight"},
        {"OPTIONS", "/P/missing.pdf", origin + "Access-Control-Request-Method: GET\r\n",
         "HTTP/1.1 204 No Content", preflight, "a preflight for a missing file"},
        {"OPTIONS", "/_LOGIN_/" + password, origin + "Access-Control-Request-Method: GET\r\n",
         "HTTP/1.1 204 No Content", preflight, "a preflight to the login"},
        {"OPTIONS", "/P/doc.pdf",
         origin + "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Private-Network: true\r\n",
         "HTTP/1.1 204 No Content", private_network, "a preflight that asks for the private network"},
        {"OPTIONS", "/P/doc.pdf", "Origin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n",
         "HTTP/1.1 204 No Content", {vary}, "a preflight of another origin: no permission"},
        {"GET", "/P/../..", origin, "HTTP/1.1 400 Bad Request", {}, "refused before the gate: no lines"},
        {"DELETE", "/P/doc.pdf", origin, "HTTP/1.1 501 Not Implemented", {}, "an unknown method: no lines"},
    };
    expect_origin_cases(shelf, cases);
}

// Without the prefix nothing is answered, preflight or not.
TEST_F(ListedOrigins, NoPrefixNoAnswer) {
    const std::string origin = "Origin: " + app_origin + "\r\n";
    for (const char* method : {"OPTIONS", "GET"}) {
        http_answer answer = shelf.ask(method, "/doc.pdf", origin + "Access-Control-Request-Method: GET\r\n");
        EXPECT_FALSE(answer.got_anything) << method << ": " << answer.raw;
    }
}

// The exact header blocks of a cross-origin range and of a preflight.
TEST_F(ListedOrigins, ExactBlocks) {
    const std::string origin = "Origin: " + app_origin + "\r\n";
    http_answer part = shelf.ask("GET", "/P/doc.pdf", origin + "Range: bytes=0-99\r\n");
    EXPECT_EQ(header_names(part),
              (std::vector<std::string>{"Server", "Date", "Cache-Control", "Content-Type", "Content-Length",
                                        "Content-Range", "Accept-Ranges", "ETag", "Last-Modified", "Vary",
                                        "Access-Control-Allow-Origin", "Access-Control-Expose-Headers",
                                        "Connection"}));
    EXPECT_EQ(part.header("Cache-Control"), "no-cache");
    EXPECT_EQ(part.body, offset_bytes(0, 100));
    http_answer preflight =
        shelf.ask("OPTIONS", "/P/doc.pdf", origin + "Access-Control-Request-Method: GET\r\n");
    EXPECT_EQ(header_names(preflight),
              (std::vector<std::string>{"Server", "Date", "Vary", "Access-Control-Allow-Origin",
                                        "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                        "Access-Control-Max-Age", "Connection"}));
    EXPECT_EQ(preflight.raw, preflight.head) << "nothing after the block";
}

// ---- Any origin ----------------------------------------------------------------

struct AnyOrigin : ::testing::Test {
    static embedded_server shelf;
    static void SetUpTestSuite() { shelf.start({{"SHELFD_ALLOW_ORIGINS", "*"}}); }
    static void TearDownTestSuite() { shelf.stop(); }
};
embedded_server AnyOrigin::shelf;

TEST_F(AnyOrigin, StarForEveryOriginAndNoVary) {
    const std::vector<origin_case> cases = {
        {"GET", "/P/doc.pdf", "Origin: https://any.example\r\n", "HTTP/1.1 200 Ok",
         {"Access-Control-Allow-Origin: *", "Access-Control-Expose-Headers: " + exposed}, "any origin"},
        {"GET", "/P/doc.pdf", "Origin: null\r\n", "HTTP/1.1 200 Ok",
         {"Access-Control-Allow-Origin: *", "Access-Control-Expose-Headers: " + exposed}, "the opaque origin"},
        {"GET", "/P/doc.pdf", "", "HTTP/1.1 200 Ok", {}, "no Origin: no lines"},
        {"OPTIONS", "/P/doc.pdf", "Origin: https://any.example\r\nAccess-Control-Request-Method: GET\r\n",
         "HTTP/1.1 204 No Content",
         {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET, HEAD, POST",
          "Access-Control-Allow-Headers: Range, If-None-Match, If-Modified-Since, If-Range",
          "Access-Control-Max-Age: 86400"},
         "a preflight"},
    };
    expect_origin_cases(shelf, cases);
    EXPECT_FALSE(shelf.ask("OPTIONS", "/doc.pdf", "Origin: https://any.example\r\n").got_anything);
}

// ---- Settings unset -----------------------------------------------------------

struct DefaultSettings : ::testing::Test {
    static embedded_server shelf;
    static void SetUpTestSuite() { shelf.start({}); }
    static void TearDownTestSuite() { shelf.stop(); }
};
embedded_server DefaultSettings::shelf;

// Unset, an Origin changes nothing and OPTIONS is not implemented, as ever.
TEST_F(DefaultSettings, NoCrossOriginLinesAndOptionsIs501) {
    http_answer plain = shelf.ask("GET", "/P/doc.pdf");
    http_answer with_origin = shelf.ask("GET", "/P/doc.pdf", "Origin: " + app_origin + "\r\n");
    EXPECT_EQ(header_names(with_origin), header_names(plain));
    EXPECT_EQ(without_date(with_origin.head), without_date(plain.head));
    for (const char* path : {"/P/doc.pdf", "/doc.pdf"}) {
        http_answer options = shelf.ask("OPTIONS", path, "Origin: " + app_origin + "\r\n");
        EXPECT_EQ(options.status_line, "HTTP/1.1 501 Not Implemented") << path;
        EXPECT_TRUE(cross_origin_lines(options).empty()) << path;
    }
}

struct cache_case {
    std::string method;
    std::string path;
    std::string headers;
    std::string status_line;
    std::string cache_control;  // "" for no line
    const char* note;
};

// File answers are kept but revalidated; error pages are not kept; the
// redirect and the login text are as they were.
TEST_F(DefaultSettings, CacheControlByAnswer) {
    const std::string etag = shelf.ask("GET", "/P/doc.pdf").header("ETag");
    const std::vector<cache_case> cases = {
        {"GET", "/P/doc.pdf", "", "HTTP/1.1 200 Ok", "no-cache", "a whole file"},
        {"HEAD", "/P/doc.pdf", "", "HTTP/1.1 200 Ok", "no-cache", "HEAD of a file"},
        {"GET", "/P/doc.pdf", "Range: bytes=10-19\r\n", "HTTP/1.1 206 Partial content", "no-cache", "a range"},
        {"GET", "/P/doc.pdf", "If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified", "no-cache",
         "a revalidation"},
        {"GET", "/P/shelf/", "", "HTTP/1.1 200 Ok", "no-cache", "an index page"},
        {"GET", "/P/missing", "", "HTTP/1.1 404 Not Found", "no-cache,no-store", "an error page"},
        {"GET", "/P/shelf", "", "HTTP/1.1 302 Found", "", "a redirect"},
        {"GET", "/_LOGIN_/" + shelf.server.password, "", "HTTP/1.1 200 Ok", "", "the login text"},
    };
    for (const cache_case& c : cases) {
        SCOPED_TRACE(c.note);
        http_answer answer = shelf.ask(c.method, c.path, c.headers);
        EXPECT_EQ(answer.status_line, c.status_line);
        EXPECT_EQ(answer.has_header("Cache-Control"), !c.cache_control.empty());
        EXPECT_EQ(answer.header("Cache-Control"), c.cache_control);
    }
}

// ---- Settings refused -----------------------------------------------------------

TEST(EmbeddingSettings, RefusedAtStartUp) {
    std::string dir = make_temp_dir();
    int port = free_port();
    std::string p = std::to_string(port);
    struct refusal {
        env_list env;
        const char* message_part;
        const char* note;
    } cases[] = {
        {{{"SHELFD_PORT", "0"}}, "SHELFD_ANNOUNCE=1", "port 0 without the start-up line"},
        {{{"SHELFD_PORT", "0"}, {"SHELFD_ANNOUNCE", "0"}}, "SHELFD_ANNOUNCE=1", "port 0 with the line off"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ANNOUNCE", "yes"}}, "SHELFD_ANNOUNCE", "announce not 0 or 1"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", app_origin + "/"}}, "SHELFD_ALLOW_ORIGINS",
         "an origin with a final slash"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", "https://App.example"}}, "SHELFD_ALLOW_ORIGINS",
         "upper case"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", "appassets.androidplatform.net"}}, "SHELFD_ALLOW_ORIGINS",
         "no scheme"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", "https://a.example:443"}}, "can never match",
         "https with its default port"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", "http://[::1]:80"}}, "can never match",
         "http with its default port"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", "*,null"}}, "SHELFD_ALLOW_ORIGINS", "* with another"},
        {{{"SHELFD_PORT", p}, {"SHELFD_ALLOW_ORIGINS", "null,,null"}}, "SHELFD_ALLOW_ORIGINS", "an empty entry"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.note);
        env_list env = c.env;
        env.push_back({"SHELFD_PASSWORD", "pw"});
        run_result result = run_shelfd({dir}, env);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("shelfd: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
        EXPECT_FALSE(port_is_listening(port));
    }
    remove_tree(dir);
}

// ---- The start-up line ---------------------------------------------------------

const std::regex base_url_form("http://127\\.0\\.0\\.1:([0-9]+)/([0-9A-F]{16})/( error)?");

struct announce_run {
    std::string line;
    int port = 0;
    std::string prefix;
    bool error_state = false;
};

// Reads the start-up line of a piped server and takes it apart.
announce_run read_announcement(piped_server& started) {
    announce_run run;
    run.line = read_line(started.out_fd, 20000);
    std::smatch parts;
    if (std::regex_match(run.line, parts, base_url_form)) {
        run.port = atoi(parts[1].str().c_str());
        run.prefix = parts[2].str();
        run.error_state = parts[3].matched;
    }
    return run;
}

// Stops the server; returns what was left on its stdout and its stderr.
std::pair<std::string, std::string> stop_piped(piped_server& started) {
    stop_server(&started.process);
    std::string out = read_to_end(started.out_fd, 5000);
    std::string err = read_to_end(started.err_fd, 5000);
    close(started.out_fd);
    close(started.err_fd);
    return {out, err};
}

struct StartUpLine : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir();
        write_file(dir + "/doc.pdf", offset_bytes(0, 1000));
    }
    void TearDown() override { remove_tree(dir); }
};

// With a fixed port: the line names it and the prefix the login gives, and
// it is the only thing on stdout.
TEST_F(StartUpLine, FixedPort) {
    int port = free_port();
    piped_server started;
    ASSERT_TRUE(start_piped(&started, dir,
                            {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", std::to_string(port)}, {"SHELFD_ANNOUNCE", "1"}}));
    announce_run run = read_announcement(started);
    EXPECT_EQ(run.port, port) << run.line;
    EXPECT_FALSE(run.error_state) << "a good start prints the URL alone";
    EXPECT_EQ(run.prefix, login(port, "pw"));
    http_answer answer = http_exchange(port, get_request("/" + run.prefix + "/doc.pdf"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    auto [out, err] = stop_piped(started);
    EXPECT_EQ(out, "") << "one line, nothing after it";
    EXPECT_EQ(err, "");
}

// Port 0: the system chooses, the line tells; a connection made right after
// the line is read is never refused.
TEST_F(StartUpLine, PortZeroTwentyStarts) {
    constexpr int starts = 20;
    int refused = 0;
    std::vector<int> ports;
    for (int i = 0; i < starts; i++) {
        piped_server started;
        ASSERT_TRUE(start_piped(&started, dir, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", "0"}, {"SHELFD_ANNOUNCE", "1"}}));
        announce_run run = read_announcement(started);
        EXPECT_GT(run.port, 0) << "start " << i << ": " << run.line;
        int fd = run.port > 0 ? connect_client(run.port) : -1;
        if (fd < 0) {
            refused++;
        } else {
            send_all(fd, get_request("/" + run.prefix + "/doc.pdf"));
            http_answer answer = parse_answer(read_until_close(fd));
            close(fd);
            EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << "start " << i;
            EXPECT_EQ(answer.body, offset_bytes(0, 1000)) << "start " << i;
        }
        ports.push_back(run.port);
        auto [out, err] = stop_piped(started);
        EXPECT_EQ(out, "") << "start " << i;
    }
    EXPECT_EQ(refused, 0);
    std::sort(ports.begin(), ports.end());
    EXPECT_GT(std::unique(ports.begin(), ports.end()) - ports.begin(), 1) << "the system chose the ports";
}

// Unset (or 0), stdout stays silent.
TEST_F(StartUpLine, SilentWithoutIt) {
    for (const char* value : {"", "0"}) {
        SCOPED_TRACE(value);
        int port = free_port();
        piped_server started;
        env_list env = {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", std::to_string(port)}};
        if (value[0] != '\0') env.push_back({"SHELFD_ANNOUNCE", value});
        ASSERT_TRUE(start_piped(&started, dir, env));
        ASSERT_TRUE(wait_until([&] { return port_is_listening(port); }, 20000)) << "never listened";
        EXPECT_EQ(http_exchange(port, get_request("/_LOGIN_/pw")).status_line, "HTTP/1.1 200 Ok");
        auto [out, err] = stop_piped(started);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
}

// A data directory that cannot be entered: one line on stderr says why, the
// start-up line still comes, and file requests get the error text.
TEST_F(StartUpLine, ErrorStateSaysWhyOnStderr) {
    struct error_case {
        std::string data_dir;
        std::string reason;
        const char* note;
        std::string shown_tail = "";  // the name's end as the line shows it; "": as given
    } cases[] = {
        {dir + "/missing", "No such file or directory", "a directory that is not there"},
        {dir + "/doc.pdf", "Not a directory", "a file"},
        {"--port", "No such file or directory", "an option typed where the directory belongs"},
        {dir + "/a\nb\tc\x1b[31mred\x7f\\d\xc3\xa9", "No such file or directory",
         "control bytes are escaped, so the line stays one line and colours nothing",
         "/a\\nb\\tc\\x1B[31mred\\x7F\\\\d\xc3\xa9"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.note);
        piped_server started;
        ASSERT_TRUE(start_piped(&started, c.data_dir,
                                {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", "0"}, {"SHELFD_ANNOUNCE", "1"}}));
        announce_run run = read_announcement(started);
        ASSERT_GT(run.port, 0) << run.line;
        EXPECT_TRUE(run.error_state) << "the start-up line ends in \" error\": " << run.line;
        http_answer answer = http_exchange(run.port, get_request("/" + run.prefix + "/doc.pdf"));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        EXPECT_EQ(answer.body, "ERROR:4002: chdir");
        auto [out, err] = stop_piped(started);
        EXPECT_EQ(out, "");
        // The name as the server resolved it: a relative one against the
        // working directory.
        char cwd[4096] = "";
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        std::string shown = c.data_dir[0] == '/' ? c.data_dir : std::string(cwd) + "/" + c.data_dir;
        if (!c.shown_tail.empty()) shown = dir + c.shown_tail;
        EXPECT_EQ(err, "shelfd: cannot enter " + shown + ": " + c.reason + "; file requests get the error text\n");
    }
}

}  // namespace
