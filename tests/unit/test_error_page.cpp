// HTML error answers: the built-in page, custom pages from errors/, the
// filler for MSIE user agents, the footer, and the error answer as it goes
// out (one write, the child's failure status).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/settings.h"
#include "request/connection.h"
#include "response/error_page.h"
#include "response/transmit.h"
#include "unit_support.h"

using namespace shelfd;
using test_support::write_file;

namespace {

const std::string footer =
    "<HR>\n<ADDRESS><A HREF=\"https://shelfd.dev/\">Brisquel Technology Corp.</A></ADDRESS>\n"
    "</BODY>\n</HTML>\n";

const std::string filler =
    "<!--\n" +
    [] {
        std::string lines;
        for (int i = 0; i < 6; i++)
            lines += "Padding so that MSIE deigns to show this error instead of its own canned one.\n";
        return lines;
    }() +
    "-->\n";

std::string header_block(int status, const std::string& title, const std::string& extra = "") {
    std::string block = "HTTP/1.1 " + std::to_string(status) + " " + title +
                        "\r\nServer: Brisquel Technology Corp.\r\nDate: *\r\n";
    if (status / 100 != 2 && status / 100 != 3) block += "Cache-Control: no-cache,no-store\r\n";
    if (!extra.empty()) block += extra + "\r\n";
    return block + "Content-Type: text/html; charset=UTF-8\r\nConnection: close\r\n\r\n";
}

std::string page_head(int status, const std::string& title) {
    std::string code = std::to_string(status);
    return "<HTML>\n<HEAD><TITLE>" + code + " " + title +
           "</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\" TEXT=\"#000000\" LINK=\"#2020ff\" "
           "VLINK=\"#4040cc\">\n<H4>" + code + " " + title + "</H4>\n";
}

class ErrorPage : public ::testing::Test {
protected:
    unit::temp_data_dir dir;
    server_config config = dir.config();
    connection conn;
    route_decision nothing_routed;

    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    std::string build(int status, const char* extra, const char* text) {
        answer_record answer;
        answer_error(conn.request, nothing_routed, config, answer, {status, extra, text});
        return unit::mask_date(unit::answer_string(answer));
    }
};

struct page_case {
    int status;
    const char* title;
    const char* text;
    const char* extra;
};

TEST_F(ErrorPage, BuiltInPages) {
    const std::vector<page_case> cases = {
        {404, "Not Found", "File not found.", ""},
        {400, "Bad Request", "Can't parse request.", ""},
        {403, "Forbidden", "File is protected.", ""},
        {408, "Request Timeout", "No request appeared within a reasonable time period.", ""},
        {501, "Not Implemented", "That method is not implemented.", ""},
        {302, "Found", "Directories must end with a slash.", "Location: /P/dir/"},
    };
    for (const page_case& c : cases) {
        EXPECT_EQ(build(c.status, c.extra, c.text),
                  header_block(c.status, c.title, c.extra) + page_head(c.status, c.title) +
                      c.text + "\n" + footer)
            << c.status;
    }
}

TEST_F(ErrorPage, CustomPageReplacesHeadAndText) {
    ASSERT_EQ(mkdir(dir.at("errors").c_str(), 0755), 0);
    const std::string custom = "<p>Not here.</p>\n";
    write_file(dir.at("errors/err404.html"), custom);
    EXPECT_EQ(build(404, "", "File not found."),
              header_block(404, "Not Found") + custom + footer);
    // Other codes keep the built-in page.
    EXPECT_EQ(build(403, "", "File is protected."),
              header_block(403, "Forbidden") + page_head(403, "Forbidden") +
                  "File is protected.\n" + footer);
}

TEST_F(ErrorPage, CustomPageIsCopiedByteForByte) {
    ASSERT_EQ(mkdir(dir.at("errors").c_str(), 0755), 0);
    // Several pieces of 1000 bytes and a tail, with NUL and high bytes.
    std::string custom;
    for (int i = 0; i < 2500; i++) custom += static_cast<char>(i * 7 % 256);
    write_file(dir.at("errors/err302.html"), custom);
    EXPECT_EQ(build(302, "Location: /d/", "Directories must end with a slash."),
              header_block(302, "Found", "Location: /d/") + custom + footer);
}

TEST_F(ErrorPage, EmptyOrUnreadableCustomPageLeavesTheTailAlone) {
    ASSERT_EQ(mkdir(dir.at("errors").c_str(), 0755), 0);
    write_file(dir.at("errors/err404.html"), "");
    EXPECT_EQ(build(404, "", "File not found."), header_block(404, "Not Found") + footer);
}

// Only a regular file is a custom page: a directory or a named pipe of that
// name counts as absent (a pipe would hold every such answer for ever).
TEST_F(ErrorPage, ACustomPageThatIsNoRegularFileCountsAsAbsent) {
    ASSERT_EQ(mkdir(dir.at("errors").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.at("errors/err400.html").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.at("errors/err404.html").c_str(), 0644), 0);
    for (int status : {400, 404}) {
        SCOPED_TRACE(status);
        std::string page = build(status, "", "the built-in text");
        EXPECT_NE(page.find("the built-in text\n"), std::string::npos) << page;
    }
}

struct agent_case {
    const char* user_agent;
    bool filler;
};

TEST_F(ErrorPage, FillerOnlyForMsie) {
    const std::vector<agent_case> cases = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", true},
        {"MSIE", true},
        {"xMSIEx", true},
        {"Mozilla/5.0 (compatible; msie 9.0)", false},
        {"MSI E", false},
        {"", false},
    };
    for (const agent_case& c : cases) {
        conn.request.user_agent = c.user_agent;
        EXPECT_EQ(build(404, "", "File not found."),
                  header_block(404, "Not Found") + page_head(404, "Not Found") +
                      "File not found.\n" + (c.filler ? filler : "") + footer)
            << c.user_agent;
    }
}

TEST_F(ErrorPage, CustomPageThenFillerThenFooter) {
    ASSERT_EQ(mkdir(dir.at("errors").c_str(), 0755), 0);
    write_file(dir.at("errors/err404.html"), "custom\n");
    conn.request.user_agent = "MSIE";
    EXPECT_EQ(build(404, "", "File not found."),
              header_block(404, "Not Found") + "custom\n" + filler + footer);
}

TEST_F(ErrorPage, FooterLinkSetting) {
    config.footer_link = "https://example.org/books?id=1";
    std::string page = build(404, "", "File not found.");
    EXPECT_EQ(page.substr(page.find("<HR>")),
              "<HR>\n<ADDRESS><A HREF=\"https://example.org/books?id=1\">Brisquel Technology "
              "Corp.</A></ADDRESS>\n</BODY>\n</HTML>\n");

    // The longest link the settings accept still fits the tail's scratch area.
    const std::string longest(footer_link_max, 'l');
    config.footer_link = longest.c_str();
    page = build(404, "", "File not found.");
    EXPECT_EQ(page.substr(page.find("<HR>")),
              "<HR>\n<ADDRESS><A HREF=\"" + longest +
                  "\">Brisquel Technology Corp.</A></ADDRESS>\n</BODY>\n</HTML>\n");
}

TEST_F(ErrorPage, RangedRequestGetsAContentRangeLine) {
    conn.request.range.present = true;
    conn.request.range.start = 0;
    conn.request.range.length = 10;
    std::string page = build(404, "", "File not found.");
    EXPECT_NE(page.find("Content-Type: text/html; charset=UTF-8\r\nContent-Range: bytes 0-9/0\r\n"
                        "Connection: close\r\n\r\n"),
              std::string::npos)
        << page;
}

// An error answer replaces whatever was built before it (a file answer
// whose file would not open), goes out in one write, and ends the child with
// status 1.
TEST_F(ErrorPage, ErrorAnswerGoesOutInOneWriteAndFailsTheChild) {
    conn.request.user_agent = "MSIE";
    conn.request.method = http_method::get;
    answer_record answer;
    answer_append(answer, "dropped", 7);
    answer.body = body_source::text;
    answer.body_text = "dropped too";
    answer.body_length = 11;
    answer_error(conn.request, nothing_routed, config, answer, {404, "", "File not found."});
    EXPECT_EQ(answer.exit_status, 1);
    const unit::client_view seen = unit::transmitted(answer);
    ASSERT_EQ(seen.writes.size(), 1u);
    EXPECT_EQ(unit::mask_date(seen.writes[0]), header_block(404, "Not Found") +
                                                    page_head(404, "Not Found") +
                                                    "File not found.\n" + filler + footer);
}

// HEAD gets the same header block and no page, custom or built-in.
TEST_F(ErrorPage, HeadGetsTheHeaderBlockAlone) {
    ASSERT_EQ(mkdir(dir.at("errors").c_str(), 0755), 0);
    test_support::write_file(dir.at("errors/err404.html"), "<p>custom</p>\n");
    for (int status : {302, 400, 403, 404, 408}) {
        SCOPED_TRACE(status);
        conn.request.method = http_method::head;
        std::string head = build(status, "", "Some text.");
        conn.request.method = http_method::get;
        std::string get = build(status, "", "Some text.");
        EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
    }
}

}  // namespace
