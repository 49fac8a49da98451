// The header block of every answer: exact bytes for each kind of caller,
// the conditional lines, the Content-Range line and the date format.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "request/request_record.h"
#include "response/header.h"
#include "unit_support.h"

namespace {

const std::string status_tail = "Server: Brisquel Technology Corp.\r\nDate: *\r\n";
const std::string no_cache = "Cache-Control: no-cache,no-store\r\n";
const std::string end_of_block = "Connection: close\r\n\r\n";

class HeaderBlock : public ::testing::Test {
protected:
    void SetUp() override { unit::reset_process_state(); }
    void TearDown() override { unit::reset_process_state(); }

    std::string build(int status, const char* title, const char* extra, const char* encodings,
                      const char* type, int64_t length, time_t last_modified) {
        unit::drop_response_block();
        start_response(status, title, extra, encodings, type, length, last_modified);
        return unit::mask_date(unit::response_string());
    }
};

struct block_case {
    int status;
    const char* title;
    const char* extra;
    const char* encodings;
    const char* type;
    int64_t length;
    time_t last_modified;
    std::string lines;  // between the Date line and "Connection: close"
    const char* note;
};

TEST_F(HeaderBlock, ExactBytes) {
    const char* html = "text/html; charset=UTF-8";
    const std::string epoch = "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
    const std::vector<block_case> cases = {
        // The three callers.
        {404, "Not Found", "", "", html, -1, -1,
         no_cache + "Content-Type: text/html; charset=UTF-8\r\n", "error answer"},
        {302, "Found", "Location: /P/dir/", "", html, -1, -1,
         "Location: /P/dir/\r\nContent-Type: text/html; charset=UTF-8\r\n", "redirect"},
        {200, "Ok", "", "gzip", "application/pdf", 1000, 0,
         "Content-Encoding: gzip\r\nContent-Type: application/pdf\r\nContent-Length: 1000\r\n" +
             epoch,
         "file answer"},
        {200, "Ok", "", "", "text/plain; charset=UTF-8", 16, 1700000000,
         "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 16\r\n"
         "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n",
         "text answer"},
        // Cache-Control by status class.
        {100, "Continue", "", "", "", -1, -1, no_cache, "1xx"},
        {199, "X", "", "", "", -1, -1, no_cache, "1xx upper end"},
        {200, "Ok", "", "", "", -1, -1, "", "2xx"},
        {206, "Partial content", "", "", "", -1, -1, "", "206"},
        {299, "X", "", "", "", -1, -1, "", "2xx upper end"},
        {300, "X", "", "", "", -1, -1, "", "3xx"},
        {399, "X", "", "", "", -1, -1, "", "3xx upper end"},
        {400, "Bad Request", "", "", "", -1, -1, no_cache, "400"},
        {403, "Forbidden", "", "", "", -1, -1, no_cache, "403"},
        {408, "Request Timeout", "", "", "", -1, -1, no_cache, "408"},
        {501, "Not Implemented", "", "", "", -1, -1, no_cache, "501"},
        {599, "X", "", "", "", -1, -1, no_cache, "5xx upper end"},
        // Empty and null optional values give no line at all.
        {200, "Ok", nullptr, nullptr, nullptr, -1, -1, "", "nulls"},
        {200, "Ok", "", "", "", -1, -1, "", "empty texts"},
        // Content-Length.
        {200, "Ok", "", "", "", 0, -1, "Content-Length: 0\r\n", "length 0"},
        {200, "Ok", "", "", "", -7, -1, "", "any negative length"},
        {200, "Ok", "", "", "", 5000000000LL, -1, "Content-Length: 5000000000\r\n",
         "64-bit length"},
        // Last-Modified.
        {200, "Ok", "", "", "", -1, 0, epoch, "time 0"},
        {200, "Ok", "", "", "", -1, -2, "Last-Modified: Wed, 31 Dec 1969 23:59:58 GMT\r\n",
         "only -1 means none"},
        // Every optional line, in order.
        {404, "Not Found", "X-Extra: 1", "gzip,br", "text/html", 12, 0,
         no_cache + "X-Extra: 1\r\nContent-Encoding: gzip,br\r\nContent-Type: text/html\r\n"
                    "Content-Length: 12\r\n" + epoch,
         "all lines"},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.note);
        std::string expected = "HTTP/1.1 " + std::to_string(c.status) + " " + c.title + "\r\n" +
                               status_tail + c.lines + end_of_block;
        EXPECT_EQ(build(c.status, c.title, c.extra, c.encodings, c.type, c.length,
                        c.last_modified),
                  expected);
        EXPECT_EQ(req.status, c.status);
        EXPECT_EQ(req.body_length, c.length);
    }
}

struct range_line_case {
    int64_t start;
    int64_t length;
    int64_t size;
    std::string line;
};

TEST_F(HeaderBlock, ContentRangeFollowsTheRequestNotTheStatus) {
    const std::vector<range_line_case> cases = {
        {100, 900, 1000, "Content-Range: bytes 100-999/1000\r\n"},
        {100, 100, 1000, "Content-Range: bytes 100-199/1000\r\n"},
        {5, 0, 1000, "Content-Range: bytes 5-4/1000\r\n"},
        {2000, -1000, 1000, "Content-Range: bytes 2000-999/1000\r\n"},
        {0, 10, 0, "Content-Range: bytes 0-9/0\r\n"},
        {0, -1, 17, "Content-Range: bytes 0--2/17\r\n"},
        {INT64_MAX, 1000 - INT64_MAX, 1000, "Content-Range: bytes 9223372036854775807-999/1000\r\n"},
        {0, INT64_MAX, 5, "Content-Range: bytes 0-9223372036854775806/5\r\n"},
    };
    for (const range_line_case& c : cases) {
        unit::reset_process_state();
        req.has_range = 1;
        req.range_start = c.start;
        req.range_length = c.length;
        sb.st_size = c.size;
        // A ranged file answer: the line sits after Content-Length.
        EXPECT_EQ(build(206, "Partial content", "", "", "application/pdf", 900, 0),
                  "HTTP/1.1 206 Partial content\r\n" + status_tail +
                      "Content-Type: application/pdf\r\nContent-Length: 900\r\n" + c.line +
                      "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n" + end_of_block)
            << c.line;
        // An error answer to a ranged request carries it too.
        EXPECT_EQ(build(404, "Not Found", "", "", "text/html", -1, -1),
                  "HTTP/1.1 404 Not Found\r\n" + status_tail + no_cache +
                      "Content-Type: text/html\r\n" + c.line + end_of_block)
            << c.line;
    }
    unit::reset_process_state();
    EXPECT_EQ(build(206, "Partial content", "", "", "", 5, -1).find("Content-Range"),
              std::string::npos)
        << "no Range header, no line";
}

TEST_F(HeaderBlock, EachCallStartsAFreshBlock) {
    response_append("left over", 9);
    // start_response restarts the buffer itself; the old block is the
    // caller's to drop, which this test does by hand.
    char* old_block = req.response_text.data;
    start_response(200, "Ok", "", "", "", -1, -1);
    free(old_block);
    std::string block = unit::mask_date(unit::response_string());
    EXPECT_EQ(block, "HTTP/1.1 200 Ok\r\n" + status_tail + end_of_block);
    EXPECT_EQ(req.response_text.data[req.response_text.length], '\0');
}

TEST_F(HeaderBlock, DateLineCarriesTheCurrentTime) {
    time_t before = time(nullptr);
    unit::drop_response_block();
    start_response(200, "Ok", "", "", "", -1, -1);
    time_t after = time(nullptr);
    std::string date = unit::header_value(unit::response_string(), "Date: ");
    bool matched = false;
    for (time_t t = before; t <= after; t++) {
        char expected[date_text_size];
        format_http_date(t, expected, sizeof expected);
        if (date == expected) matched = true;
    }
    EXPECT_TRUE(matched) << date;
}

TEST_F(HeaderBlock, LongExtraHeaderIsCutToTheLineArea) {
    std::string extra(header_line_size + 100, 'x');
    std::string block = build(302, "Found", extra.c_str(), "", "", -1, -1);
    std::string expected_line(header_line_size - 1, 'x');  // its CR LF is lost
    EXPECT_EQ(block, "HTTP/1.1 302 Found\r\n" + status_tail + expected_line + end_of_block);
}

struct date_case {
    time_t t;
    const char* text;
};

TEST(HttpDate, Format) {
    const std::vector<date_case> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const date_case& c : cases) {
        char out[date_text_size];
        size_t n = format_http_date(c.t, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.t;
        EXPECT_EQ(n, strlen(c.text));
    }
    if (sizeof(time_t) >= 8) {
        char out[date_text_size];
        format_http_date(static_cast<time_t>(2147483648LL), out, sizeof out);
        EXPECT_STREQ(out, "Tue, 19 Jan 2038 03:14:08 GMT");
        format_http_date(static_cast<time_t>(4102444799LL), out, sizeof out);
        EXPECT_STREQ(out, "Thu, 31 Dec 2099 23:59:59 GMT");
    }
}

// The date is computed without gmtime; gmtime and strftime in the C locale
// serve as the reference over four centuries, leap days included.
TEST(HttpDate, AgreesWithTheSystemCalendar) {
    if (sizeof(time_t) < 8) GTEST_SKIP() << "32-bit time";
    const int64_t start = -2208988800LL;  // 1900-01-01
    const int64_t end = 13569465600LL;    // 2400-01-01
    int64_t step = 86400 * 7 + 3607;      // walks through weekdays and times of day
    for (int64_t t = start; t < end; t += step) {
        time_t value = static_cast<time_t>(t);
        struct tm parts;
        ASSERT_NE(gmtime_r(&value, &parts), nullptr);
        char expected[date_text_size];
        strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        char out[date_text_size];
        format_http_date(value, out, sizeof out);
        ASSERT_STREQ(out, expected) << t;
    }
}

TEST(HttpDate, CutToTheBuffer) {
    char out[12];
    memset(out, '#', sizeof out);
    EXPECT_EQ(format_http_date(0, out, 10), 9u);
    EXPECT_STREQ(out, "Thu, 01 J");
    EXPECT_EQ(out[10], '#');
}

TEST(HttpDate, EnglishWhateverTheLocale) {
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                                "es_ES.UTF-8", "ru_RU.UTF-8", "ja_JP.UTF-8"};
    std::string saved = setlocale(LC_ALL, nullptr);
    const char* chosen = nullptr;
    for (const char* name : candidates) {
        if (setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) GTEST_SKIP() << "no non-C locale is installed";
    char out[date_text_size];
    format_http_date(1000000000, out, sizeof out);
    setlocale(LC_ALL, saved.c_str());
    EXPECT_STREQ(out, "Sun, 09 Sep 2001 01:46:40 GMT") << "in " << chosen;
}

}  // namespace
