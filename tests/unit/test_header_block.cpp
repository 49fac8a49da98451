// The header block of every answer: exact bytes for each kind of caller,
// the reason phrases, the conditional lines, the Content-Range line and the
// date format.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/settings.h"
#include "request/connection.h"
#include "response/header.h"
#include "unit_support.h"

using namespace shelfd;

namespace {

const std::string status_tail = "Server: Brisquel Technology Corp.\r\nDate: *\r\n";
const std::string no_cache = "Cache-Control: no-cache,no-store\r\n";
const std::string end_of_block = "Connection: close\r\n\r\n";

// The status line shelfd sends for status.
std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
}

class HeaderBlock : public ::testing::Test {
protected:
    answer_record answer;

    // Builds the block for head in the fixture's record, with the Date masked.
    std::string build(const response_head& head) {
        start_response(answer, head);
        return unit::mask_date(unit::answer_string(answer));
    }
    std::string build(int status, const char* extra, const char* encodings, const char* type,
                      int64_t length, std::optional<time_t> last_modified) {
        response_head head;
        head.status = status;
        head.extra_header = extra;
        head.encodings = encodings;
        head.type = type;
        head.content_length = length;
        if (last_modified) {
            head.shows_last_modified = true;
            head.last_modified = *last_modified;
        }
        return build(head);
    }
};

struct phrase_case {
    int status;
    const char* phrase;
};

// The phrases the reader app has always seen; a status shelfd never sends
// has none.
TEST(ReasonPhrase, Table) {
    const std::vector<phrase_case> cases = {
        {200, "Ok"},          {206, "Partial content"}, {302, "Found"}, {204, "No Content"},
        {400, "Bad Request"}, {403, "Forbidden"},       {404, "Not Found"},
        {408, "Request Timeout"}, {501, "Not Implemented"}, {304, "Not Modified"},
        {0, ""},   {100, ""}, {201, ""}, {205, ""}, {301, ""}, {405, ""},
        {416, "Range Not Satisfiable"}, {500, ""}, {-200, ""},
    };
    for (const phrase_case& c : cases) {
        ASSERT_NE(reason_phrase(c.status), nullptr) << c.status;
        EXPECT_STREQ(reason_phrase(c.status), c.phrase) << c.status;
    }
}

struct block_case {
    int status;
    const char* extra;
    const char* encodings;
    const char* type;
    int64_t length;
    std::optional<time_t> last_modified;  // none: no Last-Modified line
    std::string lines;  // between the Date line and "Connection: close"
    const char* note;
};

TEST_F(HeaderBlock, ExactBytes) {
    const std::optional<time_t> none;
    const char* html = "text/html; charset=UTF-8";
    const std::string epoch = "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
    const std::vector<block_case> cases = {
        // The three callers.
        {404, "", "", html, -1, none,
         no_cache + "Content-Type: text/html; charset=UTF-8\r\n", "error answer"},
        {302, "Location: /P/dir/", "", html, -1, none,
         "Location: /P/dir/\r\nContent-Type: text/html; charset=UTF-8\r\n", "redirect"},
        {200, "", "gzip", "application/pdf", 1000, 0,
         "Content-Encoding: gzip\r\nContent-Type: application/pdf\r\nContent-Length: 1000\r\n" +
             epoch,
         "file answer"},
        {200, "", "", "text/plain; charset=UTF-8", 16, 1700000000,
         "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 16\r\n"
         "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n",
         "text answer"},
        // Cache-Control by status class.
        {100, "", "", "", -1, none, no_cache, "1xx"},
        {199, "", "", "", -1, none, no_cache, "1xx upper end"},
        {200, "", "", "", -1, none, "", "2xx"},
        {206, "", "", "", -1, none, "", "206"},
        {299, "", "", "", -1, none, "", "2xx upper end"},
        {300, "", "", "", -1, none, "", "3xx"},
        {399, "", "", "", -1, none, "", "3xx upper end"},
        {400, "", "", "", -1, none, no_cache, "400"},
        {403, "", "", "", -1, none, no_cache, "403"},
        {408, "", "", "", -1, none, no_cache, "408"},
        {501, "", "", "", -1, none, no_cache, "501"},
        {599, "", "", "", -1, none, no_cache, "5xx upper end"},
        // Empty and null optional values give no line at all.
        {200, nullptr, nullptr, nullptr, -1, none, "", "nulls"},
        {200, "", "", "", -1, none, "", "empty texts"},
        // Content-Length.
        {200, "", "", "", 0, none, "Content-Length: 0\r\n", "length 0"},
        {200, "", "", "", -7, none, "", "any negative length"},
        {200, "", "", "", 5000000000LL, none, "Content-Length: 5000000000\r\n", "64-bit length"},
        // Last-Modified.
        {200, "", "", "", -1, 0, epoch, "time 0"},
        {200, "", "", "", -1, -2, "Last-Modified: Wed, 31 Dec 1969 23:59:58 GMT\r\n", "before 1970"},
        {200, "", "", "", -1, -1, "Last-Modified: Wed, 31 Dec 1969 23:59:59 GMT\r\n",
         "the second before 1970 is a time like any other"},
        // Every optional line, in order.
        {404, "X-Extra: 1", "gzip,br", "text/html", 12, 0,
         no_cache + "X-Extra: 1\r\nContent-Encoding: gzip,br\r\nContent-Type: text/html\r\n"
                    "Content-Length: 12\r\n" + epoch,
         "all lines"},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.note);
        std::string expected = status_line(c.status) + status_tail + c.lines + end_of_block;
        EXPECT_EQ(build(c.status, c.extra, c.encodings, c.type, c.length, c.last_modified), expected);
    }
}

// File answers ask clients to revalidate; an error answer keeps its own
// line whatever the caller asks.
TEST_F(HeaderBlock, RevalidateLine) {
    struct revalidate_case {
        int status;
        std::string line;
    } cases[] = {
        {200, "Cache-Control: no-cache\r\n"},
        {206, "Cache-Control: no-cache\r\n"},
        {304, "Cache-Control: no-cache\r\n"},
        {404, no_cache},
        {403, no_cache},
    };
    for (const revalidate_case& c : cases) {
        response_head head;
        head.status = c.status;
        head.revalidate = true;
        EXPECT_EQ(build(head), status_line(c.status) + status_tail + c.line + end_of_block) << c.status;
    }
}

struct cross_origin_case {
    const char* setting;     // SHELFD_ALLOW_ORIGINS; "" for unset
    bool gate_passed;
    const char* origin;      // null: no Origin header
    bool preflight;
    bool asks_private_network;
    std::string lines;       // before "Connection: close"
    const char* note;
};

// The cross-origin lines granted to a request and written into its answer:
// only with the setting, only past the gate, the list's entry (never the
// request's bytes), Vary with a list whatever the request, the preflight's
// own lines.
TEST_F(HeaderBlock, CrossOriginLines) {
    const std::string app = "https://app.example";
    const std::string vary = "Vary: Origin\r\n";
    const std::string expose =
        "Access-Control-Expose-Headers: Accept-Ranges, Content-Range, Content-Length, ETag, Last-Modified\r\n";
    const std::string preflight_lines =
        "Access-Control-Allow-Methods: GET, HEAD, POST\r\n"
        "Access-Control-Allow-Headers: Range, If-None-Match, If-Modified-Since, If-Range\r\n"
        "Access-Control-Max-Age: 86400\r\n";
    const std::string private_network = "Access-Control-Allow-Private-Network: true\r\n";
    const std::vector<cross_origin_case> cases = {
        {"", true, "https://app.example", false, false, "", "setting unset: nothing"},
        {"", true, "https://app.example", true, true, "", "setting unset: nothing, preflight or not"},
        {"https://app.example", true, "https://app.example", false, false,
         vary + "Access-Control-Allow-Origin: " + app + "\r\n" + expose, "a listed origin"},
        {"https://app.example", false, "https://app.example", false, false, "", "not past the gate"},
        {"https://app.example", true, nullptr, false, false, vary, "no Origin: Vary alone"},
        {"https://app.example", true, "https://evil.example", false, false, vary, "another origin: Vary alone"},
        {"https://app.example", true, "https://evil.example\r\nX-Evil: 1", false, false, vary,
         "an Origin with a line break"},
        {"*", true, "https://any.example", false, false, "Access-Control-Allow-Origin: *\r\n" + expose,
         "any origin: *, no Vary"},
        {"*", true, nullptr, false, false, "Access-Control-Allow-Origin: *\r\n" + expose,
         "any origin, no Origin: the same lines"},
        {"*", false, nullptr, false, false, "", "any origin, not past the gate: nothing"},
        {"null", true, "null", false, false, vary + "Access-Control-Allow-Origin: null\r\n" + expose,
         "the opaque origin"},
        {"https://app.example", true, "https://app.example", true, false,
         vary + "Access-Control-Allow-Origin: " + app + "\r\n" + preflight_lines, "a preflight"},
        {"https://app.example", true, "https://app.example", true, true,
         vary + "Access-Control-Allow-Origin: " + app + "\r\n" + preflight_lines + private_network,
         "a preflight that asks for the private network"},
        {"https://app.example", true, "https://evil.example", true, true, vary,
         "a preflight of another origin"},
    };
    for (const cross_origin_case& c : cases) {
        SCOPED_TRACE(c.note);
        server_config config;
        char message[400] = "";
        if (c.setting[0] != '\0') {
            ASSERT_TRUE(parse_origin_list(c.setting, config.allowed_origins, message, sizeof message));
        }
        request_record request;
        std::string origin_storage = c.origin != nullptr ? c.origin : "";
        request.origin = c.origin != nullptr ? origin_storage.c_str() : nullptr;
        request.asks_private_network = c.asks_private_network;
        answer.cross_origin = grant_cross_origin(request, c.gate_passed, config);
        if (c.origin != nullptr && answer.cross_origin.allow_origin != nullptr) {
            EXPECT_NE(answer.cross_origin.allow_origin, request.origin) << "the list's copy, not the request's bytes";
        }
        response_head head;
        head.status = c.preflight ? 204 : 404;
        head.preflight = c.preflight;
        std::string cache = c.preflight ? "" : no_cache;
        EXPECT_EQ(build(head), status_line(head.status) + status_tail + cache + c.lines + end_of_block);
    }
}

TEST_F(HeaderBlock, DefaultHeadIsABare200) {
    EXPECT_EQ(build(response_head{}), "HTTP/1.1 200 Ok\r\n" + status_tail + end_of_block);
}

struct range_line_case {
    int64_t start;
    int64_t length;
    int64_t size;
    std::string line;
};

// The line shows whenever the caller passes a range, whatever the status
// (a ranged request's error answer carries it too), with the values as the
// request made them, however odd.
TEST_F(HeaderBlock, ContentRangeLine) {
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
        SCOPED_TRACE(c.line);
        range_span range = {c.start, c.length};

        // A ranged file answer: the line sits after Content-Length.
        response_head file;
        file.status = 206;
        file.type = "application/pdf";
        file.content_length = 900;
        file.shows_last_modified = true;
        file.last_modified = 0;
        file.range = &range;
        file.full_size = c.size;
        EXPECT_EQ(build(file), "HTTP/1.1 206 Partial content\r\n" + status_tail +
                                   "Content-Type: application/pdf\r\nContent-Length: 900\r\n" +
                                   c.line + "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n" +
                                   end_of_block);

        response_head error;
        error.status = 404;
        error.type = "text/html";
        error.range = &range;
        error.full_size = c.size;
        EXPECT_EQ(build(error), "HTTP/1.1 404 Not Found\r\n" + status_tail + no_cache +
                                    "Content-Type: text/html\r\n" + c.line + end_of_block);
    }
    response_head no_range;
    no_range.status = 206;
    no_range.content_length = 5;
    no_range.full_size = 1000;
    EXPECT_EQ(build(no_range).find("Content-Range"), std::string::npos) << "no range, no line";
}

// Each block replaces what the answer held, in the same block of memory.
TEST_F(HeaderBlock, EachCallStartsAFreshBlockInTheSameMemory) {
    answer_append(answer, "left over", 9);
    response_head head;
    EXPECT_EQ(build(head), "HTTP/1.1 200 Ok\r\n" + status_tail + end_of_block);
    EXPECT_EQ(answer.leading.data[answer.leading.length], '\0');
    // Lines are built in place, in room the first block grew to once.
    char* block = answer.leading.data;

    head.status = 404;
    head.content_length = 3;
    EXPECT_EQ(build(head), "HTTP/1.1 404 Not Found\r\n" + status_tail + no_cache +
                               "Content-Length: 3\r\n" + end_of_block);
    EXPECT_EQ(answer.leading.data, block) << "the answer's block is kept";
}

// A block lent by the caller (as a child lends every answer its area) holds
// the usual header block without an allocation; one that outgrows it moves
// into a block of its own with every byte kept, and the lender's block is
// never freed.
TEST_F(HeaderBlock, ALentBlockHoldsTheBlockAndIsLeftWhenOutgrown) {
    static char lent[12000];
    answer_record lent_answer;
    buffer_lend(lent_answer.leading, lent, sizeof lent);
    response_head head;
    head.content_length = 3;
    start_response(lent_answer, head);
    EXPECT_EQ(lent_answer.leading.data, lent);
    EXPECT_TRUE(lent_answer.leading.lent);

    std::string body(5000, 'b');
    answer_append(lent_answer, body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(lent_answer.leading.data, lent) << "still room in the lent block";
    std::string extra = "X-Long: " + std::string(3000, 'v');
    head.extra_header = extra.c_str();
    start_response(lent_answer, head);
    answer_append(lent_answer, body.data(), static_cast<uint32_t>(body.size()));
    answer_append(lent_answer, body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_NE(lent_answer.leading.data, lent) << "outgrown: a block of its own";
    EXPECT_FALSE(lent_answer.leading.lent);
    std::string whole = unit::answer_string(lent_answer);
    EXPECT_NE(whole.find(extra + "\r\n"), std::string::npos);
    EXPECT_EQ(whole.substr(whole.size() - 2 * body.size()), body + body);
    // The answer's end frees its own block, never the lent one.
}

TEST_F(HeaderBlock, DateLineCarriesTheCurrentTime) {
    time_t before = static_cast<time_t>(test_support::wall_clock_seconds());
    start_response(answer, response_head{});
    time_t after = static_cast<time_t>(test_support::wall_clock_seconds());
    std::string date = unit::header_value(unit::answer_string(answer), "Date: ");
    bool matched = false;
    for (time_t t = before; t <= after; t++) {
        char expected[date_text_size];
        format_http_date(t, expected, sizeof expected);
        if (date == expected) matched = true;
    }
    EXPECT_TRUE(matched) << date;
}

// A line goes out whole with its CR LF or not at all: a line that lost its
// CR LF would swallow the next one.
TEST_F(HeaderBlock, ALineTooLongForTheLineAreaIsLeftOutNotCut) {
    struct bound_case {
        size_t length;
        bool sent;
    } cases[] = {
        {header_line_size - 3, true},   // the line, CR LF and the NUL fill the area
        {header_line_size - 2, false},  // its LF would be lost
        {header_line_size - 1, false},  // its CR LF would be lost
        {header_line_size + 100, false},
    };
    for (const bound_case& c : cases) {
        std::string extra(c.length, 'x');
        std::string block = build(302, extra.c_str(), "", "text/html", -1, std::nullopt);
        std::string expected_extra = c.sent ? extra + "\r\n" : "";
        EXPECT_EQ(block, "HTTP/1.1 302 Found\r\n" + status_tail + expected_extra +
                             "Content-Type: text/html\r\n" + end_of_block)
            << "an extra line of " << c.length << " bytes";
    }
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
