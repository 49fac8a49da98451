// Reading and parsing the request head through the real server: the 400,
// 501 and 408 answers, heads in pieces, and the exact bytes of error pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness.h"

namespace {

const char* const footer =
    "<HR>\n<ADDRESS><A HREF=\"https://shelfd.dev/\">Brisquel Technology Corp.</A></ADDRESS>\n"
    "</BODY>\n</HTML>\n";

// The status and title are joined once and used twice, as the page title and as the heading. For
// 404, "Not Found" and "File not found." the heading reads "404 Not Found", the text follows on
// its own line, and the footer closes the page. Tests compare the result byte for byte, so even a
// moved line break here makes them fail.
std::string built_in_page(int status, const std::string& title, const std::string& text) {
    std::string s = std::to_string(status) + " " + title;
    return "<HTML>\n<HEAD><TITLE>" + s + "</TITLE></HEAD>\n"
           "<BODY BGCOLOR=\"#cc9999\" TEXT=\"#000000\" LINK=\"#2020ff\" VLINK=\"#4040cc\">\n<H4>" + s +
           "</H4>\n" + text + "\n" + footer;
}

// The date differs from run to run, so the expected head holds the placeholder that must match
// what without_date puts in its place. The comparison covers the entire block, which pins the
// order of the header lines and the closing empty line as well as the values.
std::string error_head(int status, const std::string& title) {
    return "HTTP/1.1 " + std::to_string(status) + " " + title +
           "\r\nServer: Brisquel Technology Corp.\r\nDate: <date>\r\n"
           "Cache-Control: no-cache,no-store\r\nContent-Type: text/html; charset=UTF-8\r\n"
           "Connection: close\r\n\r\n";
}

// gtest builds a new fixture object for each test, so the directory and the running server are
// static and shared by the suite. A test that changed a.txt or stopped the server would break the
// ones that run after it.
struct RequestIntake : ::testing::Test {
    static std::string dir;
    static server_process server;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        write_file(dir + "/a.txt", "hello");
        // The one second limit keeps the timeout test short, but it holds for the other tests of
        // the suite too: a client that sends its head in pieces must not pause that long.
        ASSERT_TRUE(start_server_on(&server, dir, {{"SHELFD_TIMEOUT_SECONDS", "1"}}));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
    std::string file_path() const { return "/" + server.prefix + "/a.txt"; }
};
std::string RequestIntake::dir;
server_process RequestIntake::server;

TEST_F(RequestIntake, MalformedHeadsGetTheirExactErrorPages) {
    const std::string bad = "Can't parse request.";
    // Several rows share "400 Bad Request", so the text is what tells which check refused the
    // request. Rows with two faults pin the order of the checks: "PUT" with host "a/b" gets 400
    // because the host is judged before the method, and "DELETE nopath" gets 501 because the
    // method is judged before the path.
    struct intake_case {
        const char* note;
        std::string bytes;
        int status;
        const char* title;
        std::string text;
    } cases[] = {
        {"nothing before the half-close", "", 400, "Bad Request", bad},
        {"a head that starts with an empty line", "\r\nGET /x HTTP/1.1\r\n\r\n", 400, "Bad Request", bad},
        {"one word only", "GET\r\n\r\n", 400, "Bad Request", bad},
        {"no third word", "GET /x\r\n\r\n", 400, "Bad Request", bad},
        {"no line end at all", "GET /x HTTP/1.1", 400, "Bad Request", bad},
        {"host with a slash", "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "Bad Request", bad},
        {"host starting with a dot", "GET /x HTTP/1.1\r\nhost: .x\r\n\r\n", 400, "Bad Request", bad},
        {"rejected host wins over a bad method", "PUT /x HTTP/1.1\r\nHOST:a/b\r\n\r\n", 400, "Bad Request", bad},
        {"PUT", "PUT /x HTTP/1.1\r\n\r\n", 501, "Not Implemented", "That method is not implemented."},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 501, "Not Implemented", "That method is not implemented."},
        {"bad method wins over a bad path", "DELETE nopath HTTP/1.1\r\n\r\n", 501, "Not Implemented", "That method is not implemented."},
        {"a path without its slash", "GET x HTTP/1.1\r\n\r\n", 400, "Bad Request", "Bad filename."},
        {"a path leaving the directory", "GET /.. HTTP/1.1\r\n\r\n", 400, "Bad Request", "Illegal filename."},
    };
    for (const intake_case& c : cases) {
        exchange_options options;
        // Some of these heads never reach an empty line. Closing the sending side tells the server
        // that no more will come, so it judges what it has; otherwise such a row would wait for
        // the time limit and get 408.
        options.shutdown_write = true;
        http_answer answer = http_exchange(server.port, c.bytes, options);
        EXPECT_EQ(without_date(answer.head), error_head(c.status, c.title)) << c.note;
        EXPECT_EQ(answer.body, built_in_page(c.status, c.title, c.text)) << c.note;
    }
}

TEST_F(RequestIntake, IdleClientGets408AfterTheTimeout) {
    int fd = connect_client(server.port);
    ASSERT_GE(fd, 0);
    // A partial head, then silence: the limit counts from the last piece.
    ASSERT_TRUE(send_all(fd, "GET /x HTTP/1.1\r\n"));
    // 0.6 seconds is under the one second limit, so the connection is still open for the second
    // piece. That piece ends its line but adds no empty line, which leaves the head unfinished and
    // lets the limit run out.
    usleep(600000);
    ASSERT_TRUE(send_all(fd, "Host: y\r\n"));
    http_answer answer = parse_answer(read_until_close(fd, 5000));
    close(fd);
    EXPECT_EQ(without_date(answer.head), error_head(408, "Request Timeout"));
    EXPECT_EQ(answer.body, built_in_page(408, "Request Timeout",
                                         "No request appeared within a reasonable time period."));
}

TEST_F(RequestIntake, HeadsInPiecesAndOtherLineEndsAreRead) {
    std::string target = file_path();
    struct pieces_case {
        const char* note;
        std::vector<std::string> pieces;
    } cases[] = {
        {"terminator split across pieces", {"GET " + target + " HTTP/1.1\r\nHost: x\r\n\r", "\n"}},
        {"one byte at a time", {}},
        {"LF LF ends the head", {"GET " + target + " HTTP/1.0\nHost: x\n\n"}},
        {"lowercase method and blanks", {"get\t " + target + "  HTTP/1.1\r\n\r\n"}},
        {"empty protocol word", {"GET " + target + " \r\n\r\n"}},
        {"a POST body in the same piece is ignored", {"POST " + target + " HTTP/1.1\r\nContent-Length: 5000\r\n\r\nabc"}},
    };
    std::string full = "GET " + target + " HTTP/1.1\r\n\r\n";
    // The byte by byte row is filled in here because its pieces are computed. The index ties it to
    // the second place in the table, so a row inserted above it would receive these bytes instead.
    for (char c : full) cases[1].pieces.push_back(std::string(1, c));
    for (const pieces_case& c : cases) {
        exchange_options options;
        options.pieces = c.pieces;
        // The pause makes it likely that the pieces arrive in separate reads instead of being
        // merged on the way. With a 16 character prefix the byte by byte row has 40 pieces, about
        // 200 ms in total, well within the time limit.
        options.pause_ms = 5;
        http_answer answer = http_exchange(server.port, "", options);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << c.note;
        EXPECT_EQ(answer.body, "hello") << c.note;
    }
}

TEST_F(RequestIntake, LinesEndedByLfWithAnLfCrLfEndAreParsedAfterTheClientCloses) {
    exchange_options options;
    // This head ends in LF CR LF, which contains neither CR LF CR LF nor LF LF, the two endings
    // covered by the previous test. The half-close is what makes the server go on to parse it.
    options.shutdown_write = true;
    http_answer answer = http_exchange(server.port, "GET " + file_path() + " HTTP/1.1\nHost: x\n\r\n", options);
    EXPECT_EQ(answer.body, "hello");
}

TEST_F(RequestIntake, HeadRequestAnsweredWithAnErrorGetsTheHeaderBlockAlone) {
    http_answer answer = http_exchange(server.port, get_request("/" + server.prefix + "/missing", "HEAD"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(answer.body, "");
    // The same path fetched with GET does carry the page, which shows that the empty body above
    // comes from the HEAD method.
    http_answer get = http_exchange(server.port, get_request("/" + server.prefix + "/missing"));
    EXPECT_EQ(get.body, built_in_page(404, "Not Found", "File not found."));
}

TEST_F(RequestIntake, ErrorAnswerToARangedRequestCarriesContentRange) {
    http_answer answer = http_exchange(
        server.port, get_request("/" + server.prefix + "/missing", "GET", "Range: bytes=0-9\r\n"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found");
    // The bounds are those of the request, while the total is 0. The status stays 404 and does not
    // become 206.
    EXPECT_EQ(answer.header("Content-Range"), "bytes 0-9/0");
}

TEST_F(RequestIntake, MsieUserAgentsGetTheFillerBeforeTheFooter) {
    std::string filler = "<!--\n";
    for (int i = 0; i < 6; i++)
        filler += "Padding so that MSIE deigns to show this error instead of its own canned one.\n";
    filler += "-->\n";
    // Checks the expected text itself before it is used: 5 bytes to open the comment, 6 lines of
    // 78 bytes and 4 bytes to close it make 477.
    ASSERT_EQ(filler.size(), 477u);
    std::string page = built_in_page(404, "Not Found", "File not found.");
    std::string with_filler = page;
    // The first horizontal rule in the page is the start of the footer, so the filler lands
    // between the error text and the footer.
    with_filler.insert(with_filler.find("<HR>"), filler);

    struct agent_case {
        const char* agent;
        bool filler;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", true},
        {"MSIE", true},
        {"Mozilla/4.0 (compatible; msie 6.0)", false},
        {"", false},
    };
    for (const agent_case& c : cases) {
        // The row with an empty agent sends no User-Agent line at all, rather than one with an
        // empty value. The other rows show that "MSIE" is found anywhere in the value and that its
        // case matters.
        std::string header = c.agent[0] ? std::string("User-Agent: ") + c.agent + "\r\n" : "";
        http_answer answer =
            http_exchange(server.port, get_request("/" + server.prefix + "/missing", "GET", header));
        EXPECT_EQ(answer.body, c.filler ? with_filler : page) << c.agent;
    }
}

TEST_F(RequestIntake, HugeHeadIsRefusedAtItsBoundAndTheServerCarriesOn) {
    // 4 MiB of header lines that never end the head: reading stops at the
    // bound, and whatever part of the head arrived, the request is refused.
    int fd = connect_client(server.port);
    ASSERT_GE(fd, 0);
    std::string head = "GET " + file_path() + " HTTP/1.1\r\n";
    send_all(fd, head);
    std::string filler_line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    std::string chunk;
    for (int i = 0; i < 64; i++) chunk += filler_line;
    // Each line is 1012 bytes and each chunk 64768, so the full loop would send about 4.1 million
    // bytes. A failed send ends the loop without failing the test, since the server may close the
    // connection before everything is written.
    for (int i = 0; i < 64 && send_all(fd, chunk); i++) {
    }
    http_answer answer = parse_answer(read_until_close(fd, 10000));
    close(fd);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_NE(answer.body.find("Can't parse request."), std::string::npos);
    // A new connection with an ordinary request shows that the refusal ended one exchange and not
    // the server.
    EXPECT_EQ(http_exchange(server.port, get_request(file_path())).body, "hello");
}

}  // namespace
