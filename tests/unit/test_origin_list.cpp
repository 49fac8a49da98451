// The list of origins allowed to read answers from another origin: what the
// setting accepts and refuses, and which origin a request's Origin gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/origin_list.h"

using namespace shelfd;

namespace {

struct list_case {
    std::string text;
    bool ok;
    cross_origin_mode mode;
    std::vector<std::string> entries;  // on success
    const char* note;
};

TEST(OriginList, ParseTable) {
    using m = cross_origin_mode;
    const std::vector<list_case> cases = {
        {"https://appassets.androidplatform.net", true, m::listed, {"https://appassets.androidplatform.net"},
         "the asset loader's origin"},
        {"null", true, m::listed, {"null"}, "file: pages"},
        {"*", true, m::any, {}, "any origin"},
        {"http://127.0.0.1:8080,null , https://a.example", true, m::listed,
         {"http://127.0.0.1:8080", "null", "https://a.example"}, "a list with blanks around a comma"},
        {"\thttp://localhost:1\t", true, m::listed, {"http://localhost:1"}, "blanks around the only entry"},
        {"http://[::1]:8080", true, m::listed, {"http://[::1]:8080"}, "an IPv6 host"},
        {"http://127.0.0.1:65535", true, m::listed, {"http://127.0.0.1:65535"}, "highest port"},
        {"chrome-extension://abcdef", true, m::listed, {"chrome-extension://abcdef"}, "another scheme"},
        {"https://a.example:80", true, m::listed, {"https://a.example:80"}, "another scheme's default port"},
        {"http://a.example:443", true, m::listed, {"http://a.example:443"}, "https's port under http"},
        {"http://a.example:8080", true, m::listed, {"http://a.example:8080"}, "a port that starts like 80"},
        {"chrome-extension://abcdef:443", true, m::listed, {"chrome-extension://abcdef:443"},
         "a scheme without a default port"},
        {"http://a.example,http://a.example", true, m::listed, {"http://a.example", "http://a.example"},
         "a repeated entry is harmless"},
        {"https://appassets.androidplatform.net/", false, m::off, {}, "a final slash is no origin"},
        {"https://a.example/reader", false, m::off, {}, "a path"},
        {"https://A.example", false, m::off, {}, "upper case: browsers send lower case"},
        {"HTTPS://a.example", false, m::off, {}, "upper-case scheme"},
        {"a.example", false, m::off, {}, "no scheme"},
        {"://a.example", false, m::off, {}, "empty scheme"},
        {"http://", false, m::off, {}, "no host"},
        {"http://a.example:", false, m::off, {}, "empty port"},
        {"http://a.example:0", false, m::off, {}, "port 0"},
        {"http://a.example:080", false, m::off, {}, "a leading zero never appears"},
        {"http://a.example:65536", false, m::off, {}, "port too high"},
        {"http://a.example:80x", false, m::off, {}, "port with a letter"},
        {"http://a b", false, m::off, {}, "a blank in the host"},
        {"http://a\r\nX-Evil: 1", false, m::off, {}, "a line break"},
        {"http://user@a.example", false, m::off, {}, "user information"},
        {"http://[::1", false, m::off, {}, "an unclosed bracket"},
        {"NULL", false, m::off, {}, "null is lower case"},
        {"null,", false, m::off, {}, "an empty entry at the end"},
        {",null", false, m::off, {}, "an empty entry at the start"},
        {"null,,http://a.example", false, m::off, {}, "an empty entry inside"},
        {" ", false, m::off, {}, "blanks alone"},
        {"*,null", false, m::off, {}, "* with another entry"},
        {"null,*", false, m::off, {}, "* after another entry"},
        {"*,*", false, m::off, {}, "* twice"},
        {"http://" + std::string(origin_text_max, 'a'), false, m::off, {}, "too long"},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.note);
        origin_list list;
        char message[400] = "";
        ASSERT_EQ(parse_origin_list(c.text.c_str(), list, message, sizeof message), c.ok) << message;
        if (!c.ok) {
            EXPECT_EQ(std::string(message).rfind("SHELFD_ALLOW_ORIGINS: ", 0), 0u) << message;
            EXPECT_EQ(list.mode, cross_origin_mode::off) << "untouched on failure";
            continue;
        }
        EXPECT_EQ(list.mode, c.mode);
        ASSERT_EQ(list.count, c.entries.size());
        for (size_t i = 0; i < list.count; i++) EXPECT_EQ(list.entries[i], c.entries[i]);
    }
}

// Browsers leave a scheme's default port out of an origin: an entry that
// writes it could never match, and the refusal names the entry to write.
TEST(OriginList, DefaultPortsCanNeverMatch) {
    struct default_port_case {
        const char* text;
        const char* write_instead;
    } cases[] = {
        {"https://a.example:443", "https://a.example"},
        {"http://a.example:80", "http://a.example"},
        {"http://[::1]:80", "http://[::1]"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"wss://a.example:443", "wss://a.example"},
        {"ws://a.example:80", "ws://a.example"},
        {"ftp://a.example:21", "ftp://a.example"},
        {"null, https://appassets.androidplatform.net:443", "https://appassets.androidplatform.net"},
    };
    for (const default_port_case& c : cases) {
        SCOPED_TRACE(c.text);
        origin_list list;
        char message[400] = "";
        ASSERT_FALSE(parse_origin_list(c.text, list, message, sizeof message));
        EXPECT_EQ(list.mode, cross_origin_mode::off);
        std::string text(message);
        EXPECT_EQ(text.rfind("SHELFD_ALLOW_ORIGINS: ", 0), 0u) << text;
        EXPECT_NE(text.find("can never match"), std::string::npos) << text;
        EXPECT_NE(text.find("default port"), std::string::npos) << text;
        EXPECT_NE(text.find("write \"" + std::string(c.write_instead) + "\""), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
    }
}

TEST(OriginList, AtMostTheNamedNumberOfEntries) {
    std::string text;
    for (size_t i = 1; i <= allowed_origins_max; i++) text += (i > 1 ? "," : "") + ("http://h" + std::to_string(i));
    origin_list list;
    char message[400] = "";
    EXPECT_TRUE(parse_origin_list(text.c_str(), list, message, sizeof message)) << message;
    EXPECT_EQ(list.count, allowed_origins_max);
    text += ",http://one-more";
    origin_list refused;
    EXPECT_FALSE(parse_origin_list(text.c_str(), refused, message, sizeof message));
}

struct match_case {
    const char* setting;
    const char* origin;  // null: no Origin header
    const char* named;   // null: no Access-Control-Allow-Origin
    const char* note;
};

TEST(OriginList, WhichOriginAnAnswerNames) {
    const std::vector<match_case> cases = {
        {"https://app.example,null", "https://app.example", "https://app.example", "listed"},
        {"https://app.example,null", "null", "null", "the opaque origin, when listed"},
        {"https://app.example", "null", nullptr, "the opaque origin, when not listed"},
        {"https://app.example", "https://evil.example", nullptr, "another origin"},
        {"https://app.example", "https://app.example:443", nullptr, "exact bytes only: a default port"},
        {"https://app.example", "https://app.example/", nullptr, "exact bytes only: a final slash"},
        {"https://app.example", "https://APP.example", nullptr, "exact bytes only: case"},
        {"https://app.example", "https://app.example.evil.example", nullptr, "a longer origin"},
        {"https://app.example", "https://app.exampl", nullptr, "a shorter origin"},
        {"https://app.example", "", nullptr, "an empty Origin"},
        {"https://app.example", nullptr, nullptr, "no Origin"},
        {"*", "https://any.example", "*", "any origin gets *, never its own bytes"},
        {"*", "x\r\nSet-Cookie: a", "*", "whatever the header holds"},
        {"*", nullptr, nullptr, "no Origin, no line"},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.note);
        origin_list list;
        char message[400] = "";
        ASSERT_TRUE(parse_origin_list(c.setting, list, message, sizeof message)) << message;
        const char* named = allowed_origin_for(list, c.origin);
        if (c.named == nullptr) {
            EXPECT_EQ(named, nullptr);
            continue;
        }
        ASSERT_NE(named, nullptr);
        EXPECT_STREQ(named, c.named);
        EXPECT_NE(named, c.origin) << "the list's copy, not the request's bytes";
    }
    EXPECT_EQ(allowed_origin_for(origin_list{}, "https://app.example"), nullptr) << "off";
}

}  // namespace
