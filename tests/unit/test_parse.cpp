// Request head parsing: the request line, the Host, User-Agent and Range
// headers, the method, URL decoding, and the search for the end of the head.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "request/connection.h"
#include "request/parse.h"
#include "request/read_head.h"

using namespace shelfd;

namespace {

class Parse : public ::testing::Test {
protected:
    std::unique_ptr<connection> conn;
    request_record* request = nullptr;
    server_config config;

    // Loads head into a fresh connection record, as the child does, and parses it.
    parse_outcome parse(const std::string& head) {
        conn = std::make_unique<connection>();
        request = &conn->request;
        buffer_append(request->head, head.data(), static_cast<uint32_t>(head.size()));
        return parse_request_head(*request, config);
    }
};

const char* outcome_name(parse_outcome outcome) {
    switch (outcome) {
    case parse_outcome::ok: return "ok";
    case parse_outcome::bad_request: return "400";
    case parse_outcome::bad_method: return "501";
    }
    return "?";
}

struct line_case {
    std::string head;
    parse_outcome outcome;
    http_method method;
    const char* url_path;
    const char* query;
    const char* note;
};

TEST_F(Parse, RequestLine) {
    const std::vector<line_case> cases = {
        {"GET /x HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "plain"},
        {"GET /x HTTP/1.0\n\n", parse_outcome::ok, http_method::get, "/x", "", "LF line ends"},
        {"GET /x \r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "empty protocol word"},
        {"GET  /x  HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "runs of blanks"},
        {"GET\t/x\tHTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "tabs"},
        {"GET \t /x \t HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "mixed runs"},
        {"GET /x HTTP/1.1 more words\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "protocol with blanks"},
        {"GET /x HTTP/1.1", parse_outcome::bad_request, http_method::none, nullptr, nullptr, "no complete line"},
        {"GET /x HTTP/1.1\r\n", parse_outcome::ok, http_method::get, "/x", "", "no blank line (client closed)"},
        {"GET /x\r\n\r\n", parse_outcome::bad_request, http_method::none, nullptr, nullptr, "no third word"},
        {"GET\r\n\r\n", parse_outcome::bad_request, http_method::none, nullptr, nullptr, "method only"},
        {"GET \r\n\r\n", parse_outcome::bad_request, http_method::none, nullptr, nullptr, "method and blank only"},
        {"\r\nGET /x HTTP/1.1\r\n\r\n", parse_outcome::bad_request, http_method::none, nullptr, nullptr, "leading empty line"},
        {"", parse_outcome::bad_request, http_method::none, nullptr, nullptr, "nothing arrived"},
        {" GET /x HTTP/1.1\r\n\r\n", parse_outcome::bad_method, http_method::none, nullptr, nullptr,
         "leading blank: the method word is empty"},
        {"get /x HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "lower case"},
        {"Get /x HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "mixed case"},
        {"hEaD /x HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::head, "/x", "", "HEAD"},
        {"post /x HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::post, "/x", "", "POST"},
        {"PUT /x HTTP/1.1\r\n\r\n", parse_outcome::bad_method, http_method::none, nullptr, nullptr, "PUT"},
        {"OPTIONS /x HTTP/1.1\r\n\r\n", parse_outcome::bad_method, http_method::none, nullptr, nullptr, "OPTIONS"},
        {"GETX /x HTTP/1.1\r\n\r\n", parse_outcome::bad_method, http_method::none, nullptr, nullptr, "prefix of a method"},
        {"GE /x HTTP/1.1\r\n\r\n", parse_outcome::bad_method, http_method::none, nullptr, nullptr, "part of a method"},
        {"GET /x?y=%41 HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "y=%41", "query not decoded"},
        {"GET /x%3Fy HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x?y", "", "cut before decoding"},
        {"GET /a?b?c HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/a", "b?c", "first ? only"},
        {"GET /x? HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/x", "", "empty query"},
        {"GET ?q HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "", "q", "empty path"},
        {"GET /a%41b HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "/aAb", "", "path decoded"},
        {"GET x HTTP/1.1\r\n\r\n", parse_outcome::ok, http_method::get, "x", "", "no leading / (routing decides)"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n", parse_outcome::ok, http_method::get, "/x", "",
         "head ended by the close"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.note);
        parse_outcome outcome = parse(c.head);
        ASSERT_EQ(outcome, c.outcome) << outcome_name(outcome) << " for " << c.head;
        if (outcome != parse_outcome::ok) continue;
        EXPECT_EQ(request->method, c.method);
        ASSERT_NE(request->url_path, nullptr);
        EXPECT_STREQ(request->url_path, c.url_path);
        EXPECT_STREQ(request->query, c.query);
        EXPECT_EQ(request->range.start, 0);
        EXPECT_EQ(request->range.length, -1);
        EXPECT_FALSE(request->range.present);
        EXPECT_FALSE(request->range.open);
    }
}

struct header_case {
    std::string headers;  // header lines after "GET /x HTTP/1.1\r\n"
    parse_outcome outcome;
    const char* user_agent;
    const char* note;
};

TEST_F(Parse, Headers) {
    const std::vector<header_case> cases = {
        {"host: example\r\n\r\n", parse_outcome::ok, "", "lower-case name"},
        {"HOST:example\r\n\r\n", parse_outcome::ok, "", "upper case, no blank"},
        {"Host: a/b\r\n\r\n", parse_outcome::bad_request, "", "host with a /"},
        {"Host: .x\r\n\r\n", parse_outcome::bad_request, "", "host starting with a dot"},
        {"Host: \t .x\r\n\r\n", parse_outcome::bad_request, "", "blanks are skipped before the test"},
        {"Host: x.y\r\n\r\n", parse_outcome::ok, "", "dot inside"},
        {"Host: x.\r\n\r\n", parse_outcome::ok, "", "dot at the end"},
        {"Host:\r\n\r\n", parse_outcome::ok, "", "empty host"},
        {"Host : a/b\r\n\r\n", parse_outcome::ok, "", "blank before the colon: not the Host header"},
        {"Hostname: a/b\r\n\r\n", parse_outcome::ok, "", "longer name"},
        {"X-Host: a/b\r\n\r\n", parse_outcome::ok, "", "other header"},
        {"\r\nHost: a/b\r\n", parse_outcome::ok, "", "after the blank line: not a header"},
        {"Host: a/b\r\nUser-Agent: late\r\n\r\n", parse_outcome::bad_request, "", "rejected at once"},
        {"User-Agent: Mozilla/4.0 (MSIE 6.0)\r\n\r\n", parse_outcome::ok, "Mozilla/4.0 (MSIE 6.0)", "agent"},
        {"user-agent:\tX  \r\n\r\n", parse_outcome::ok, "X  ", "trailing blanks stay"},
        {"User-Agent:\r\n\r\n", parse_outcome::ok, "", "empty agent"},
        {"User-Agent: one\r\nUser-Agent: two\r\n\r\n", parse_outcome::ok, "two", "the last one wins"},
        {"User-Agent : X\r\n\r\n", parse_outcome::ok, "", "blank before the colon"},
        {"User-Agent: X", parse_outcome::ok, "", "unterminated last line is dropped"},
        {"User-Agent: X\nHost: y\n\n", parse_outcome::ok, "X", "LF line ends"},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.note);
        parse_outcome outcome = parse("GET /x HTTP/1.1\r\n" + c.headers);
        EXPECT_EQ(outcome, c.outcome) << outcome_name(outcome) << " for " << c.headers;
        ASSERT_NE(request->user_agent, nullptr);
        EXPECT_STREQ(request->user_agent, c.user_agent);
    }
}

TEST_F(Parse, RejectedHostComesBeforeTheMethodCheck) {
    EXPECT_EQ(parse("PUT /x HTTP/1.1\r\nHost: a/b\r\n\r\n"), parse_outcome::bad_request);
    EXPECT_EQ(parse("PUT /x HTTP/1.1\r\nHost: ab\r\n\r\n"), parse_outcome::bad_method);
    EXPECT_EQ(parse("PUT /%zz HTTP/1.1\r\n\r\n"), parse_outcome::bad_method);
}

struct range_case {
    std::string value;  // after "Range:"
    int64_t start;
    int64_t length;
    bool open;
    const char* note;
};

TEST_F(Parse, RangeValues) {
    constexpr int64_t max = INT64_MAX;
    const std::vector<range_case> cases = {
        {" bytes=100-199", 100, 100, 0, "first and last"},
        {" bytes=100-", 100, -1, 1, "open range"},
        {" bytes=100", 100, -1, 0, "first only, no dash"},
        {" bytes=-0", 0, 1, 0, "suffix of nothing: the older form, 0 to 0"},
        {" items=-500", 0, 501, 0, "a suffix needs the bytes unit: 0 to 500"},
        {" bytes=--5", 0, -1, 1, "no digit after the dash"},
        {" bytes=0-99,200-299", 0, 100, 0, "first range only"},
        {" bytes=0-0", 0, 1, 0, "one byte"},
        {" bytes=5-2", 5, -2, 0, "last before first"},
        {" bytes=5-4", 5, 0, 0, "zero length"},
        {" items=3-4", 3, 2, 0, "the unit is not examined"},
        {"\t \tbytes=7-8", 7, 2, 0, "blanks and tabs before the unit"},
        {"bytes=7-8", 7, 2, 0, "no blank after the colon"},
        {" bytes=abc", 0, -1, 0, "no digits"},
        {" bytes= 5-6", 0, -1, 0, "a blank after the unit ends the empty run"},
        {" bytes=10-20x", 10, 11, 0, "text after the last byte"},
        {" bytes=10x20", 10, -1, 0, "no dash after the first"},
        {" bytes=007-009", 7, 3, 0, "leading zeros"},
        {"", 0, -1, 0, "empty value"},
        {" b", 0, -1, 0, "shorter than the unit"},
        {" bytes", 0, -1, 0, "five characters"},
        {" bytes=", 0, -1, 0, "the unit and nothing else"},
        {" bytes=-", 0, -1, 1, "dash only: empty first and empty last"},
        {" bytes=99999999999999999999-", max, -1, 1, "huge first saturates"},
        {" bytes=9223372036854775807-9223372036854775807", max, 1, 0, "INT64_MAX twice"},
        {" bytes=0-99999999999999999999", 0, max, 0, "huge last: the length saturates"},
        {" bytes=0-9223372036854775807", 0, max, 0, "last INT64_MAX, first 0"},
        {" bytes=1-99999999999999999999", 1, max, 0, "huge last, first 1"},
        {" bytes=9223372036854775808-0", max, -max + 1, 0, "huge first, last 0"},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.note);
        ASSERT_EQ(parse("GET /x HTTP/1.1\r\nRange:" + c.value + "\r\n\r\n"), parse_outcome::ok);
        EXPECT_EQ(request->range.start, c.start) << c.value;
        EXPECT_EQ(request->range.length, c.length) << c.value;
        EXPECT_EQ(request->range.open, c.open) << c.value;
        EXPECT_EQ(request->range.suffix, 0) << c.value;
        EXPECT_TRUE(request->range.present) << c.value;
    }
}

// "bytes=-N" with N >= 1: the last N bytes, whatever follows the digits.
TEST_F(Parse, SuffixRangeValues) {
    const struct {
        std::string value;
        int64_t suffix;
    } cases[] = {
        {" bytes=-500", 500},
        {" bytes=-1", 1},
        {" BYTES=-7", 7},
        {" bytes=-10,0-5", 10},
        {" bytes=-99999999999999999999", INT64_MAX},
        {" bytes=-007", 7},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(parse("GET /x HTTP/1.1\r\nRange:" + c.value + "\r\n\r\n"), parse_outcome::ok);
        EXPECT_EQ(request->range.suffix, c.suffix) << c.value;
        EXPECT_TRUE(request->range.present) << c.value;
        EXPECT_FALSE(request->range.open) << c.value;
    }
}

// Where the last N bytes of a file start: never before its first byte.
TEST(SuffixRange, StartFitsTheFile) {
    const struct {
        int64_t suffix;
        int64_t size;
        int64_t start;
    } cases[] = {
        {1, 1000, 999}, {22, 1000, 978}, {999, 1000, 1}, {1000, 1000, 0}, {1001, 1000, 0},
        {1, 0, 0},      {5, 1, 0},       {1, 1, 0},      {INT64_MAX, INT64_MAX, 0},
        {INT64_MAX, 5, 0}, {1, INT64_MAX, INT64_MAX - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suffix_range_start(c.suffix, c.size), c.start) << c.suffix << " of " << c.size;
}

// The conditional headers are kept as they came; the method is known even
// when a refused Host ends the parse.
TEST_F(Parse, ConditionalHeadersAndEarlyMethod) {
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nif-none-match: \"a\", W/\"b\"\r\nIf-Modified-Since:\t"
                    "Thu, 04 Mar 2021 05:06:07 GMT\r\nIF-RANGE: \"c\"\r\n\r\n"),
              parse_outcome::ok);
    EXPECT_STREQ(request->if_none_match, "\"a\", W/\"b\"");
    EXPECT_STREQ(request->if_modified_since, "Thu, 04 Mar 2021 05:06:07 GMT");
    EXPECT_STREQ(request->if_range, "\"c\"");

    // Several If-None-Match lines are one list, in their order.
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nIf-None-Match: \"a\"\r\nHost: h\r\nIf-None-Match: W/\"b\", \"c\"\r\n"
                    "If-None-Match:  \"d\"\r\n\r\n"),
              parse_outcome::ok);
    EXPECT_STREQ(request->if_none_match, "\"a\", W/\"b\", \"c\", \"d\"");

    ASSERT_EQ(parse("GET /x HTTP/1.1\r\n\r\n"), parse_outcome::ok);
    EXPECT_EQ(request->if_none_match, nullptr);
    EXPECT_EQ(request->if_modified_since, nullptr);
    EXPECT_EQ(request->if_range, nullptr);

    EXPECT_EQ(parse("HEAD /x HTTP/1.1\r\nHost: a/b\r\n\r\n"), parse_outcome::bad_request);
    EXPECT_EQ(request->method, http_method::head);
}

// Accept-Encoding lines add up to one list: a later line can take gzip in
// or leave it out, but never undoes what an earlier one listed.
TEST_F(Parse, AcceptEncodingLines) {
    struct accept_case {
        const char* lines;
        bool gzip;
        const char* note;
    };
    const std::vector<accept_case> cases = {
        {"", true, "no line: any coding"},
        {"Accept-Encoding: gzip, deflate, br\r\n", true, "one line"},
        {"accept-encoding: identity\r\n", false, "name in lower case, identity alone"},
        {"Accept-Encoding:\r\n", false, "an empty line takes no coding"},
        {"Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n", true, "gzip on the second line"},
        {"Accept-Encoding: gzip;q=0\r\nAccept-Encoding: *\r\n", false, "gzip refused, then any"},
        {"Accept-Encoding: *;q=0\r\nAccept-Encoding: x-gzip\r\n", true, "any refused, then x-gzip"},
    };
    for (const accept_case& c : cases) {
        ASSERT_EQ(parse(std::string("GET /x HTTP/1.1\r\n") + c.lines + "\r\n"), parse_outcome::ok) << c.note;
        EXPECT_EQ(weights_take_gzip(request->accept_encoding), c.gzip) << c.note;
    }
}

// The Origin is kept without its blanks; OPTIONS is a method only while
// cross-origin reading is on.
TEST_F(Parse, CrossOriginHeadersAndOptions) {
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\norigin: \thttps://app.example \t\r\n"
                    "Access-Control-Request-Private-Network: true\r\n\r\n"),
              parse_outcome::ok);
    EXPECT_STREQ(request->origin, "https://app.example");
    EXPECT_TRUE(request->asks_private_network);
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nAccess-Control-Request-Private-Network: false\r\n\r\n"), parse_outcome::ok);
    EXPECT_EQ(request->origin, nullptr);
    EXPECT_FALSE(request->asks_private_network);

    EXPECT_EQ(parse("OPTIONS /x HTTP/1.1\r\n\r\n"), parse_outcome::bad_method) << "setting unset";
    config.allowed_origins.mode = cross_origin_mode::any;
    EXPECT_EQ(parse("OPTIONS /x HTTP/1.1\r\n\r\n"), parse_outcome::ok);
    EXPECT_EQ(request->method, http_method::options);
    EXPECT_EQ(parse("TRACE /x HTTP/1.1\r\n\r\n"), parse_outcome::bad_method) << "other methods stay unknown";
}

TEST_F(Parse, RangeHeaderNameRules) {
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nrange: bytes=7-\r\n\r\n"), parse_outcome::ok);
    EXPECT_TRUE(request->range.present);
    EXPECT_TRUE(request->range.open);
    EXPECT_EQ(request->range.start, 7);

    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nRange : bytes=1-2\r\n\r\n"), parse_outcome::ok);
    EXPECT_FALSE(request->range.present) << "'Range :' is not the Range header";
    EXPECT_EQ(request->range.start, 0);
    EXPECT_EQ(request->range.length, -1);
}

TEST_F(Parse, SeveralRangeHeadersWorkOverTheSameFields) {
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nRange: bytes=7-\r\nRange: bytes=1-2\r\n\r\n"), parse_outcome::ok);
    EXPECT_EQ(request->range.start, 1);
    EXPECT_EQ(request->range.length, 2);
    EXPECT_TRUE(request->range.open) << "stays set once set";

    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nRange: bytes=1-2\r\nRange: bytes=5\r\n\r\n"), parse_outcome::ok);
    EXPECT_EQ(request->range.start, 5);
    EXPECT_EQ(request->range.length, 2) << "a value without a dash leaves the length";
    EXPECT_FALSE(request->range.open);
}

// The value is cut out in place; a short value must not be read past its NUL.
// Each value lives in a block of exactly its size so that an overrun shows.
TEST_F(Parse, RangeValueStaysInsideItsText) {
    const std::vector<std::string> values = {"", "b", "bytes", "bytes=", "bytes=1", "bytes=1-",
                                             "bytes=1-2"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        std::unique_ptr<char[]> text(new char[value.size() + 1]);
        memcpy(text.get(), value.c_str(), value.size() + 1);
        byte_range range;
        range.start = -5;
        parse_range_value(text.get(), range);
        EXPECT_TRUE(range.present);
        EXPECT_GE(range.start, 0);
    }
}

struct digit_case {
    const char* text;
    int64_t value;
    size_t consumed;
};

TEST_F(Parse, DigitRuns) {
    const std::vector<digit_case> cases = {
        {"", 0, 0},
        {"x1", 0, 0},
        {"0", 0, 1},
        {"123abc", 123, 3},
        {"000123-", 123, 6},
        {"9223372036854775807", INT64_MAX, 19},
        {"9223372036854775806", INT64_MAX - 1, 19},
        {"9223372036854775808", INT64_MAX, 19},
        {"999999999999999999999999999999/", INT64_MAX, 30},
        {"92233720368547758070", INT64_MAX, 20},
    };
    for (const digit_case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_digit_run(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

struct decode_case {
    std::string text;
    std::string decoded;
};

TEST_F(Parse, UrlDecode) {
    const std::vector<decode_case> cases = {
        {"/a%41b", "/aAb"},
        {"/a%4", "/a%4"},
        {"/a%zz", "/a%zz"},
        {"/a%2fb", "/a/b"},
        {"/a%2Fb", "/a/b"},
        {"/a+b", "/a+b"},
        {"%", "%"},
        {"%a", "%a"},
        {"%g1", "%g1"},
        {"%1g", "%1g"},
        {"%%41", "%A"},
        {"%4%41", "%4A"},
        {"%2541", "%41"},
        {"%41%42%43", "ABC"},
        {"%2E%2e/x", "../x"},
        {"%E2%82%ac", "\xE2\x82\xAC"},
        {"%ff%00x", "\xFF"},
        {"", ""},
    };
    for (const decode_case& c : cases) {
        std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
        memcpy(text.get(), c.text.c_str(), c.text.size() + 1);
        url_decode(text.get());
        EXPECT_EQ(std::string(text.get()), c.decoded) << c.text;
    }
}

// --- the end of the head -------------------------------------------------

// What the search must answer: the whole text, up to its first NUL, holds
// "\r\n\r\n" or "\n\n".
bool reference_head_complete(const std::string& text) {
    std::string visible(text.c_str());
    return visible.find("\r\n\r\n") != std::string::npos ||
           visible.find("\n\n") != std::string::npos;
}

// Feeds the pieces one by one and returns, for each piece, whether the scan
// reported the head complete; stops after the first "complete", as the
// reading does.
std::vector<bool> scan_pieces(const std::vector<std::string>& pieces) {
    text_buffer text;
    head_scan scan = {0, false};
    std::vector<bool> results;
    for (const std::string& piece : pieces) {
        buffer_append(text, piece.data(), static_cast<uint32_t>(piece.size()));
        results.push_back(head_scan_complete(scan, text));
        if (results.back()) break;
    }
    buffer_free(text);
    return results;
}

std::vector<bool> reference_pieces(const std::vector<std::string>& pieces) {
    std::string text;
    std::vector<bool> results;
    for (const std::string& piece : pieces) {
        text += piece;
        results.push_back(reference_head_complete(text));
        if (results.back()) break;
    }
    return results;
}

struct scan_case {
    std::vector<std::string> pieces;
    std::vector<bool> complete;  // after each piece
    const char* note;
};

TEST(HeadScan, DocumentedCases) {
    const std::string nul(1, '\0');
    const std::vector<scan_case> cases = {
        {{"GET / HTTP/1.1\r\n\r\n"}, {true}, "one piece"},
        {{"GET / HTTP/1.1\r\n", "\r\n"}, {false, true}, "terminator split in halves"},
        {{"GET / HTTP/1.1\r\n\r", "\n"}, {false, true}, "split before the last LF"},
        {{"GET / HTTP/1.1\r", "\n\r\n"}, {false, true}, "split after the first CR"},
        {{"GET / HTTP/1.1\r", "\n", "\r", "\n"}, {false, false, false, true}, "one byte at a time"},
        {{"GET / HTTP/1.1\n", "\n"}, {false, true}, "LF LF split"},
        {{"GET /\nHost: x\n\r\n"}, {false}, "LF CR LF is no terminator"},
        {{"GET /\nHost: x\n\r", "\n"}, {false, false}, "LF CR then LF"},
        {{"GET / HTTP/1.1" + nul + "\r\n\r\n"}, {false}, "a NUL hides the rest"},
        {{"GET / HTTP/1.1" + nul, "\r\n\r\n"}, {false, false}, "a NUL in an earlier piece"},
        {{"GET / HTTP/1.1\r\n\r\n" + nul}, {true}, "a NUL after the terminator"},
        {{"\n\n"}, {true}, "nothing but the terminator"},
        {{"a", "b", "c\r\n", "\r", "\nrest"}, {false, false, false, false, true}, "small pieces"},
        {{"x\r\n\r", ""}, {false, false}, "an empty piece"},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(reference_pieces(c.pieces), c.complete) << "reference";
        EXPECT_EQ(scan_pieces(c.pieces), c.complete);
    }
}

std::string show_bytes(const std::vector<std::string>& pieces) {
    std::string shown;
    for (const std::string& piece : pieces) {
        shown += "[";
        for (char ch : piece) {
            if (ch == '\r') shown += "\\r";
            else if (ch == '\n') shown += "\\n";
            else if (ch == '\0') shown += "\\0";
            else shown += ch;
        }
        shown += "]";
    }
    return shown;
}

// Random texts over CR, LF, NUL and a letter, cut into random pieces: the
// piece-by-piece search must answer as the search over the whole text does.
TEST(HeadScan, AgreesWithSearchingTheWholeText) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; round++) {
        std::vector<std::string> pieces;
        int piece_count = 1 + static_cast<int>(random() % 6);
        for (int p = 0; p < piece_count; p++) {
            std::string piece;
            int length = static_cast<int>(random() % 6);
            for (int i = 0; i < length; i++) {
                // NUL bytes are rare, so that most texts can reach a terminator.
                unsigned r = static_cast<unsigned>(random() % 100);
                piece += r < 3 ? '\0' : r < 36 ? '\r' : r < 70 ? '\n' : 'a';
            }
            pieces.push_back(piece);
        }
        ASSERT_EQ(scan_pieces(pieces), reference_pieces(pieces)) << show_bytes(pieces);
    }
}

// Where a head ends (the bytes after it start the next request on a kept
// connection): the shortest prefix the whole-text search finds complete,
// for random texts as for the documented ones.
TEST(HeadEnd, IsTheShortestCompletePrefix) {
    struct end_case {
        std::string text;
        uint32_t end;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\nGET /next", 18},
        {"GET /\n\nrest", 7},
        {"GET /\r\n\nrest", 8},
        {"GET /\nHost: x\n\r\nX\n\n", 19},
        {"GET / HTTP/1.1\r\n", 0},
        {std::string("GET /\0\r\n\r\n", 10), 0},
        {"", 0},
    };
    for (const end_case& c : cases) {
        text_buffer text;
        buffer_append(text, c.text.data(), static_cast<uint32_t>(c.text.size()));
        EXPECT_EQ(head_end(text), c.end) << show_bytes({c.text});
        buffer_free(text);
    }
    std::mt19937 random(20261218);
    for (int round = 0; round < 20000; round++) {
        std::string whole;
        int length = static_cast<int>(random() % 14);
        for (int i = 0; i < length; i++) {
            unsigned r = static_cast<unsigned>(random() % 100);
            whole += r < 3 ? '\0' : r < 36 ? '\r' : r < 70 ? '\n' : 'a';
        }
        uint32_t shortest = 0;
        for (size_t n = 1; n <= whole.size() && shortest == 0; n++)
            if (reference_head_complete(whole.substr(0, n))) shortest = static_cast<uint32_t>(n);
        text_buffer text;
        buffer_append(text, whole.data(), static_cast<uint32_t>(whole.size()));
        ASSERT_EQ(head_end(text), shortest) << show_bytes({whole});
        buffer_free(text);
    }
}

// Whether a request lets its connection carry the next one: the protocol
// word, the Connection tokens, and a body the server does not read.
TEST_F(Parse, WhatLetsTheConnectionCarryANextRequest) {
    struct next_case {
        const char* head;
        bool allowed;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: upgrade\r\nConnection: te\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"GET / HTTP/2.0\r\n\r\n", false},
        {"GET / http/1.1\r\n\r\n", false},
        {"GET /   HTTP/1.1  \r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 00 \r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"GET / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", false},
    };
    for (const next_case& c : cases) {
        SCOPED_TRACE(c.head);
        ASSERT_EQ(parse(c.head), parse_outcome::ok);
        EXPECT_EQ(request_allows_next(*request), c.allowed);
    }
}

// --- reading the head from a connection ----------------------------------

class ReadHead : public ::testing::Test {
protected:
    int pair[2] = {-1, -1};
    connection conn;

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        conn.fd = pair[0];
    }
    void TearDown() override {
        for (int fd : pair)
            if (fd >= 0) close(fd);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(pair[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string received() const {
        return std::string(conn.request.head.data, conn.request.head.length);
    }
};

TEST_F(ReadHead, StopsAtTheBlankLineWithoutWaitingForMore) {
    // The writing side stays open: a reader that waited for more would run
    // into the limit and report a timeout.
    send("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(read_request_head(conn, 30), head_read_result::complete);
    EXPECT_EQ(received(), "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(ReadHead, ReadsWhatArrivedWhenTheClientCloses) {
    send("GET /x HTTP/1.1\nHost: y\n\r\n");  // LF CR LF: no terminator
    shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(read_request_head(conn, 30), head_read_result::closed);
    EXPECT_EQ(received(), "GET /x HTTP/1.1\nHost: y\n\r\n");
}

TEST_F(ReadHead, NothingBeforeTheClose) {
    shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(read_request_head(conn, 30), head_read_result::closed);
    EXPECT_EQ(conn.request.head.length, 0u);
    EXPECT_EQ(parse_request_head(conn.request, server_config{}), parse_outcome::bad_request);
}

TEST_F(ReadHead, SilenceAfterAPartialHeadTimesOut) {
    send("GET /x HTTP/1.1\r\n");
    EXPECT_EQ(read_request_head(conn, 1), head_read_result::timed_out);
}

TEST_F(ReadHead, AHeadWithoutEndIsRefusedAtTheLimit) {
    // A writer that sends lines forever (no blank line) until the reader
    // goes away.
    int writer_fd = pair[1];
    std::thread writer([writer_fd] {
        std::string line = "X-Filler: " + std::string(90, 'f') + "\r\n";
        while (::send(writer_fd, line.data(), line.size(), MSG_NOSIGNAL) >= 0) {
        }
    });
    EXPECT_EQ(read_request_head(conn, 30), head_read_result::too_large);
    close(pair[0]);
    pair[0] = -1;
    writer.join();
    EXPECT_GE(conn.request.head.length, request_head_limit);
    EXPECT_LT(conn.request.head.length, request_head_limit + read_piece_size);
}

}  // namespace
