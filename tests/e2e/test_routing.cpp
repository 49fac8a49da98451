// Routing through the real server: cleaning, the access prefix, the login
// route, trimming, directories and index files, the error state.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// The tests share one directory tree and one server, and the expected answers depend on exactly
// which names exist. A test that adds a file affecting other answers has to remove it again,
// because the tests may run in another order.
struct Routing : ::testing::Test {
    static std::string dir;
    static server_process server;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        write_file(dir + "/book.epub", "the book");
        write_file(dir + "/c.txt", "c at the top");
        mkdir((dir + "/a").c_str(), 0755);
        // The two c.txt files differ in content so that an answer reveals which one was reached:
        // "/a/b/../c.txt" after the prefix must give this one, although the folder a/b does not
        // exist.
        write_file(dir + "/a/c.txt", "c in a");
        mkdir((dir + "/dir").c_str(), 0755);
        write_file(dir + "/dir/index.htm", "index.htm wins");
        write_file(dir + "/dir/index.html", "index.html");
        mkdir((dir + "/html").c_str(), 0755);
        // The 1000 bytes are also what the open range test measures against, so a change of size
        // here changes its expected headers.
        write_file(dir + "/html/index.html", offset_bytes(0, 1000));
        // Stays empty on purpose: a directory without an index file is answered by closing the
        // connection.
        mkdir((dir + "/bare").c_str(), 0755);
        mkdir((dir + "/META-INF").c_str(), 0755);
        write_file(dir + "/META-INF/container.xml", "<container/>");
        mkdir((dir + "/a?b").c_str(), 0755);
        // The name really contains CR, LF and something shaped like a header line. A redirect to
        // it repeats the name in Location, which is what the injection test examines.
        mkdir((dir + "/sp ace\r\nX-Injected: 1").c_str(), 0755);
        mkdir((dir + "/caf\xc3\xa9").c_str(), 0755);
        ASSERT_TRUE(start_server_on(&server, dir));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
};
std::string Routing::dir;
server_process Routing::server;

// What came back: "body:<bytes>", "<status> <Location or text>", or "closed".
std::string outcome(const http_answer& answer) {
    // This must come before the status line is cut up: substr throws when the start lies past the
    // end, as it would for the empty line of a closed connection.
    if (!answer.got_anything) return "closed";
    // "HTTP/1.1 " is 9 characters, so the three digits of the status start at index 9.
    std::string code = answer.status_line.substr(9, 3);
    if (code == "200" || code == "206") return "body:" + answer.body;
    if (code == "302") return "302 " + answer.header("Location");
    size_t h4 = answer.body.find("</H4>\n");
    // The text of a built-in error page is the line after the heading; 6 is the length of the
    // closing heading tag with its line feed. A page without that heading, such as a custom one,
    // yields an empty text.
    std::string text = h4 == std::string::npos ? "" : answer.body.substr(h4 + 6, answer.body.find('\n', h4 + 6) - h4 - 6);
    return code + " " + text;
}

TEST_F(Routing, PathsAndWhatTheyGet) {
    const std::string P = server.prefix;
    // Everything up to the prefix is dropped, along with one byte after it, whatever that byte is.
    // So P followed by "xbook.epub" serves book.epub, while P followed by "x../x" leaves "../x"
    // and is refused. In redirects the added slash goes before the query: "/dir?x=1" becomes
    // "/dir/?x=1", and an empty query loses its question mark.
    struct route_case {
        std::string path;
        std::string expected;
        const char* note;
    } cases[] = {
        {"/" + P + "/book.epub", "body:the book", "plain"},
        {"/" + P + "//book.epub", "body:the book", "double slash"},
        {"/" + P + "/./book.epub", "body:the book", "dot segment"},
        {"/a/b/" + P + "/book.epub", "body:the book", "text before the prefix is dropped"},
        {"/" + P + "xbook.epub", "body:the book", "the byte after the prefix is skipped"},
        {"/" + P + "%2Fbook.epub", "body:the book", "decoded slash"},
        {"/" + P + "/a/b/../c.txt", "body:c in a", "parent segment"},
        {"/../" + P + "/c.txt", "body:c at the top", "leading parent"},
        {"/x/../" + P + "/c.txt", "body:c at the top", "parent before the prefix"},
        {"/" + P + "/book.epub/extra/more", "body:the book", "trimmed from the right"},
        {"/" + P + "/book.epub/", "body:the book", "trailing slash on a file"},
        {"/" + P + "/missing.txt", "404 File not found.", "missing"},
        {"/" + P + "/", "404 File not found.", "nothing after the prefix"},
        {"/" + P, "404 File not found.", "name ends right after the prefix"},
        {"/" + P + "/META-INF/missing.xml", "404 File not found.", "missing file in an existing folder"},
        {"/" + P + "/META-INF/container.xml", "body:<container/>", "file in a folder"},
        {"/" + P + "/" + std::string(600, 'n'), "404 File not found.", "a name too long for the file system"},
        {"/" + P + "/dir", "302 /" + P + "/dir/", "directory redirect"},
        {"/" + P + "/dir?x=1", "302 /" + P + "/dir/?x=1", "redirect keeps the query"},
        {"/" + P + "/dir?", "302 /" + P + "/dir/", "empty query"},
        {"/" + P + "/a%3Fb", "302 /" + P + "/a%3Fb/", "question mark encoded in Location"},
        {"/" + P + "/caf%C3%A9", "302 /" + P + "/caf%C3%A9/", "UTF-8 name encoded in Location"},
        {"/" + P + "/dir/", "body:index.htm wins", "index.htm before index.html"},
        {"/" + P + "/html/", "body:" + offset_bytes(0, 1000), "index.html"},
        {"/" + P + "/bare/", "closed", "directory without index"},
        {"/book.epub", "closed", "no prefix"},
        {"/", "closed", "root without prefix"},
        {"/./", "closed", "dot root without prefix"},
        {"book.epub", "400 Bad filename.", "no leading slash"},
        {"*", "400 Bad filename.", "star"},
        {"//etc/x", "400 Illegal filename.", "absolute name"},
        {"/..", "400 Illegal filename.", "parent of the data directory"},
        {"/" + P + "/..", "400 Illegal filename.", "parent after the prefix"},
        {"/" + P + "x../x", "400 Illegal filename.", "parent right after the skipped byte"},
    };
    for (const route_case& c : cases) {
        http_answer answer = http_exchange(server.port, get_request(c.path));
        EXPECT_EQ(outcome(answer), c.expected) << c.note << ": " << c.path;
    }
}

TEST_F(Routing, RedirectCannotInjectHeaderLines) {
    const std::string P = server.prefix;
    http_answer answer =
        http_exchange(server.port, get_request("/" + P + "/sp%20ace%0d%0aX-Injected:%201"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 302 Found");
    // The path is decoded and then encoded again, which is why the lowercase "%0d%0a" of the
    // request comes back as "%0D%0A". The colon stays as it is.
    EXPECT_EQ(answer.header("Location"), "/" + P + "/sp%20ace%0D%0AX-Injected:%201/");
    EXPECT_FALSE(answer.has_header("X-Injected"));

    // Control bytes before the prefix end up in the Location too: encoded.
    answer = http_exchange(server.port, get_request("/%0d%0aSet-Cookie:%20x/" + P + "/dir"));
    // Location keeps the text in front of the prefix, although that text plays no part in finding
    // the directory, so it needs the same encoding.
    EXPECT_EQ(answer.header("Location"), "/%0D%0ASet-Cookie:%20x/" + P + "/dir/");
    EXPECT_FALSE(answer.has_header("Set-Cookie"));
}

TEST_F(Routing, LoginRoute) {
    const std::string wrong = "ERROR:SDK AP DEVELOPER ERROR 2003";
    // The password has to match from its first character to the end of the path: a trailing slash,
    // an extra letter or a missing first character all fail. A query is cut off before the
    // comparison, and text ahead of the login segment is ignored.
    struct login_case {
        std::string path;
        std::string body;
    } cases[] = {
        {"/_LOGIN_/" + server.password, server.prefix},
        {"/_LOGIN_/" + server.password + "?t=1", server.prefix},
        {"/reader/x/_LOGIN_/" + server.password, server.prefix},
        {"/_LOGIN_/" + server.password + "/", wrong},
        {"/_LOGIN_/" + server.password + "x", wrong},
        {"/_LOGIN_/", wrong},
        {"/_LOGIN_/" + server.password.substr(1), wrong},
    };
    for (const login_case& c : cases) {
        http_answer answer = http_exchange(server.port, get_request(c.path));
        // A wrong password also gets status 200 and the same type, so a client can tell success
        // from failure by the body alone.
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << c.path;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8") << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
    // A wrong password touches that connection only.
    EXPECT_EQ(http_exchange(server.port, get_request("/" + server.prefix + "/book.epub")).body, "the book");
}

TEST_F(Routing, OpenRangeIsMeasuredOnTheServedFile) {
    http_answer answer = http_exchange(
        server.port, get_request("/" + server.prefix + "/html/", "GET", "Range: bytes=100-\r\n"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 206 Partial content");
    // The request names a directory, so the size that counts is that of its index.html. From
    // offset 100 to the last byte, 999, there are 1000 - 100 = 900 bytes.
    EXPECT_EQ(answer.header("Content-Length"), "900");
    EXPECT_EQ(answer.header("Content-Range"), "bytes 100-999/1000");
    EXPECT_EQ(answer.body, offset_bytes(0, 1000).substr(100));
}

TEST_F(Routing, CustomErrorPageFromTheDataDirectory) {
    mkdir((dir + "/errors").c_str(), 0755);
    write_file(dir + "/errors/err404.html", "<p>custom</p>\n");
    http_answer answer = http_exchange(server.port, get_request("/" + server.prefix + "/nothing"));
    // The custom file replaces the page from its top down to the error text, and the server still
    // adds the footer. The file was written while the server was running, so no restart is needed
    // for it to take effect.
    EXPECT_EQ(answer.body,
              "<p>custom</p>\n<HR>\n<ADDRESS><A HREF=\"https://shelfd.dev/\">Brisquel Technology "
              "Corp.</A></ADDRESS>\n</BODY>\n</HTML>\n");
    write_file(dir + "/errors/err404.html", "");
    answer = http_exchange(server.port, get_request("/" + server.prefix + "/nothing"));
    // rfind with position 0 tests whether the body starts with the footer. An empty custom file
    // therefore counts as a page with no content and does not bring back the built-in one.
    EXPECT_EQ(answer.body.rfind("<HR>\n", 0), 0u);
    // Deleting inside a subdirectory leaves the server running.
    unlink((dir + "/errors/err404.html").c_str());
}

// Uses a server of its own instead of the Routing fixture, because the broken data directory
// affects that server's answers for as long as it runs.
TEST(ErrorState, DataDirectoryThatCannotBeEntered) {
    std::string parent = make_temp_dir();
    server_process server;
    server_options options;
    options.data_dir = parent + "/does-not-exist";
    options.extra_env = {{"SHELFD_FOOTER_LINK", "https://example.org/reader"}};
    ASSERT_TRUE(start_server(&server, options));
    // Fatal on failure, since the paths below are built from the prefix and would mean nothing
    // without it.
    ASSERT_EQ(server.prefix.size(), 16u) << "login still works";
    const std::string P = server.prefix;
    struct error_case {
        std::string path;
        std::string method;
        std::string type;
    } cases[] = {
        {"/" + P + "/book.html", "GET", "text/html; charset=UTF-8"},
        {"/" + P + "/anything/", "GET", "text/html; charset=UTF-8"},
        {"/" + P + "/dir", "GET", "text/html; charset=UTF-8"},
        {"/" + P + "/book.pdf", "GET", "application/pdf"},
        {"/" + P + "/book.pdf", "HEAD", "application/pdf"},
    };
    for (const error_case& c : cases) {
        http_answer answer = http_exchange(server.port, get_request(c.path, c.method));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << c.path;
        // The error text "ERROR:4002: chdir" is 17 bytes long. HEAD announces the same length
        // although its body is empty, and the content type still follows the requested name, so
        // book.pdf is labelled as a PDF.
        EXPECT_EQ(answer.header("Content-Length"), "17") << c.path;
        EXPECT_EQ(answer.header("Content-Type"), c.type) << c.path;
        // This date is time zero of the Unix clock; there is no real file here to take a time
        // from.
        EXPECT_EQ(answer.header("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT") << c.path;
        EXPECT_EQ(answer.body, c.method == "HEAD" ? "" : "ERROR:4002: chdir") << c.path;
    }
    http_answer ranged = http_exchange(server.port, get_request("/" + P + "/x.txt", "GET", "Range: bytes=2-5\r\n"));
    EXPECT_EQ(ranged.status_line, "HTTP/1.1 206 Partial content");
    // Both ends of a range are included, so 2-5 is 5 - 2 + 1 = 4 bytes. Counting from 0 in
    // "ERROR:", those are "ROR:".
    EXPECT_EQ(ranged.header("Content-Length"), "4");
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 2-5/17");
    EXPECT_EQ(ranged.body, "ROR:") << "exactly the announced part of the error text";

    // The error state does not replace the earlier checks: a path without the prefix is still
    // closed without an answer, and one that leaves the directory still gets 400.
    EXPECT_FALSE(http_exchange(server.port, get_request("/anything")).got_anything);
    http_answer bad = http_exchange(server.port, get_request("/" + P + "/.."));
    EXPECT_EQ(bad.status_line, "HTTP/1.1 400 Bad Request");
    // The link set through the environment at the start takes the place of the default one in the
    // footer.
    EXPECT_NE(bad.body.find("<A HREF=\"https://example.org/reader\">"), std::string::npos);
    EXPECT_EQ(stop_server(&server), 1);
    // Only the parent was created, so removing it clears up everything this test made.
    remove_tree(parent);
}

}  // namespace
