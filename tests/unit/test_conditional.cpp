// Validators and conditional requests as pure functions: the three forms of
// HTTP dates, entity-tag lists under the weak comparison, If-Range, the
// order of If-None-Match and If-Modified-Since, and the entity tag itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "request/connection.h"
#include "response/conditional.h"

using namespace shelfd;

namespace {

// Thu, 04 Mar 2021 05:06:07 GMT
constexpr int64_t march_2021 = 1614834367;
// The day these tests pretend it is, for two-digit years: 17 Dec 2026.
constexpr time_t today = 1797465600;

TEST(HttpDateParsing, ThreeFormsAndWhatIsRefused) {
    const struct {
        const char* text;
        bool valid;
        int64_t seconds;
        const char* note;
    } cases[] = {
        {"Thu, 04 Mar 2021 05:06:07 GMT", true, march_2021, "IMF-fixdate"},
        {"Thursday, 04-Mar-21 05:06:07 GMT", true, march_2021, "RFC 850"},
        {"Thu Mar  4 05:06:07 2021", true, march_2021, "asctime, day padded with a blank"},
        {"Thu Mar 14 05:06:07 2021", true, march_2021 + 10 * 86400, "asctime, two-digit day"},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0, "the epoch"},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777, "the example of the standard"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777, "94: last century"},
        {"Sun Nov  6 08:49:37 1994", true, 784111777, "asctime example"},
        {"Thu, 29 Feb 2024 00:00:00 GMT", true, 1709164800, "leap day"},
        {"Fri, 31 Dec 2100 23:59:59 GMT", true, 4133980799, "beyond 2038"},
        {"Thu, 04 Mar 2021 05:06:07 GMT  ", true, march_2021, "blanks after the date"},
        {"Mon, 04 Mar 2021 05:06:07 GMT", true, march_2021, "a wrong day name is not checked"},
        {"Thu, 29 Feb 2021 00:00:00 GMT", false, 0, "no leap day in 2021"},
        {"Thu, 32 Mar 2021 05:06:07 GMT", false, 0, "day 32"},
        {"Thu, 00 Mar 2021 05:06:07 GMT", false, 0, "day 0"},
        {"Thu, 04 Mar 2021 24:00:00 GMT", false, 0, "hour 24"},
        {"Thu, 04 Mar 2021 05:60:07 GMT", false, 0, "minute 60"},
        {"Thu, 04 Mar 2021 05:06:61 GMT", false, 0, "second 61"},
        {"Thu, 04 Foo 2021 05:06:07 GMT", false, 0, "no such month"},
        {"Thu, 04 mar 2021 05:06:07 GMT", false, 0, "month names are case-sensitive"},
        {"Thu, 4 Mar 2021 05:06:07 GMT", false, 0, "one-digit day in IMF-fixdate"},
        {"Thu, 04 Mar 21 05:06:07 GMT", false, 0, "two-digit year in IMF-fixdate"},
        {"Thu, 04 Mar 2021 05:06:07 UTC", false, 0, "another zone"},
        {"Thu, 04 Mar 2021 05:06:07", false, 0, "no zone"},
        {"Thu, 04 Mar 2021 05:06:07 GMT and more", false, 0, "text after the date"},
        {"Thu Mar  4 05:06:07 2021 GMT", false, 0, "asctime with a zone"},
        {"Thursday, 04-Mar-2021 05:06:07 GMT", false, 0, "four-digit year in RFC 850"},
        {"Thu, 04-Mar-21 05:06:07 GMT", false, 0, "RFC 850 with a short day name"},
        {"yesterday", false, 0, "words"},
        {"", false, 0, "empty"},
        {"1614834367", false, 0, "seconds"},
    };
    for (const auto& c : cases) {
        int64_t seconds = -12345;
        EXPECT_EQ(parse_http_date(c.text, today, &seconds), c.valid) << c.note << ": " << c.text;
        EXPECT_EQ(seconds, c.valid ? c.seconds : -12345) << c.note << ": " << c.text;
    }
}

TEST(HttpDateParsing, TwoDigitYearsLieAtMostFiftyYearsAhead) {
    const struct {
        const char* text;
        int64_t seconds;  // 1 January of the year meant
    } cases[] = {
        {"Friday, 01-Jan-21 00:00:00 GMT", 1609459200},  // 2021
        {"Friday, 01-Jan-26 00:00:00 GMT", 1767225600},  // 2026
        {"Friday, 01-Jan-76 00:00:00 GMT", 3345062400},  // 2076: 50 years ahead, still ahead
        {"Friday, 01-Jan-77 00:00:00 GMT", 220924800},   // 1977: 2077 would be 51 years ahead
        {"Friday, 01-Jan-99 00:00:00 GMT", 915148800},   // 1999
        {"Friday, 01-Jan-00 00:00:00 GMT", 946684800},   // 2000
    };
    for (const auto& c : cases) {
        int64_t seconds = 0;
        ASSERT_TRUE(parse_http_date(c.text, today, &seconds)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
}

TEST(EntityTags, ListMatchingUnderTheWeakComparison) {
    const char* tag = "\"1a-3e8-5f\"";
    const struct {
        const char* list;
        bool matches;
    } cases[] = {
        {"\"1a-3e8-5f\"", true},
        {"W/\"1a-3e8-5f\"", true},
        {"*", true},
        {"\"x\", \"1a-3e8-5f\"", true},
        {"\"x\",\"y\",W/\"1a-3e8-5f\"", true},
        {"  ,, \"1a-3e8-5f\" ,", true},
        {"\"x\", \"y\"", false},
        {"\"1a-3e8-5\"", false},
        {"\"1a-3e8-5f0\"", false},
        {"1a-3e8-5f", false},
        {"\"1A-3E8-5F\"", false},
        {"w/\"1a-3e8-5f\"", false},
        {"\"x\", 1a-3e8-5f", false},
        {"bad, \"1a-3e8-5f\"", false},
        {"\"1a-3e8-5f", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(etag_list_matches(c.list, tag), c.matches) << c.list;
}

TEST(EntityTags, IfRangeNeedsTheExactTagOrDate) {
    const char* tag = "\"1a-3e8-5f\"";
    const time_t modified = static_cast<time_t>(march_2021);
    const struct {
        const char* value;
        bool holds;
    } cases[] = {
        {"\"1a-3e8-5f\"", true},
        {"\"1a-3e8-5f\"  ", true},
        {"W/\"1a-3e8-5f\"", false},
        {"\"other\"", false},
        {"\"1a-3e8-5f\"x", false},
        {"\"1a-3e8-5f\", \"x\"", false},
        {"Thu, 04 Mar 2021 05:06:07 GMT", true},
        {"Thursday, 04-Mar-21 05:06:07 GMT", true},
        {"Thu Mar  4 05:06:07 2021", true},
        {"Thu, 04 Mar 2021 05:06:06 GMT", false},
        {"Thu, 04 Mar 2021 05:06:08 GMT", false},
        {"someday", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(if_range_holds(c.value, tag, modified, today), c.holds) << c.value;
}

TEST(Preconditions, OrderAndMethods) {
    const char* tag = "\"1a-3e8-5f\"";
    const time_t modified = static_cast<time_t>(march_2021);
    const struct {
        http_method method;
        const char* if_none_match;
        const char* if_modified_since;
        precondition expected;
        const char* note;
    } cases[] = {
        {http_method::get, nullptr, nullptr, precondition::serve, "no condition"},
        {http_method::get, tag, nullptr, precondition::not_modified, "tag matches"},
        {http_method::head, "*", nullptr, precondition::not_modified, "star on HEAD"},
        {http_method::get, "\"x\"", nullptr, precondition::serve, "tag differs"},
        {http_method::get, nullptr, "Thu, 04 Mar 2021 05:06:07 GMT", precondition::not_modified, "same second"},
        {http_method::get, nullptr, "Thu, 04 Mar 2021 05:06:06 GMT", precondition::serve, "a second earlier"},
        {http_method::get, nullptr, "Sat, 01 Jan 2050 00:00:00 GMT", precondition::serve,
         "a date after now: no answer carried it, ignored"},
        {http_method::get, nullptr, "not a date", precondition::serve, "bad date ignored"},
        {http_method::get, "\"x\"", "Thu, 04 Mar 2021 05:06:07 GMT", precondition::serve,
         "a differing tag decides, the date is not looked at"},
        {http_method::get, tag, "Mon, 01 Jan 2001 00:00:00 GMT", precondition::not_modified,
         "a matching tag decides"},
        {http_method::post, tag, nullptr, precondition::serve, "POST is always served"},
        {http_method::post, nullptr, "Thu, 04 Mar 2021 05:06:07 GMT", precondition::serve, "POST, date"},
    };
    for (const auto& c : cases) {
        request_record request;
        request.method = c.method;
        request.if_none_match = c.if_none_match;
        request.if_modified_since = c.if_modified_since;
        EXPECT_EQ(check_preconditions(request, tag, modified, today), c.expected) << c.note;
    }
}

// The tag follows the file's identity, size and time to the nanosecond,
// and has the form a strict client accepts: quoted, no blanks or quotes
// inside.
TEST(EntityTags, FollowIdentitySizeAndTime) {
    struct stat base = {};
    base.st_ino = 0x1a;
    base.st_size = 1000;
    base.st_mtim.tv_sec = 0x5f;
    base.st_mtim.tv_nsec = 0;
    char tag[etag_text_size];
    format_etag(base, tag);
    EXPECT_STREQ(tag, "\"1a-3e8-161e70f600\"");  // 0x5f seconds in nanoseconds

    std::vector<std::string> tags = {tag};
    struct stat other = base;
    other.st_ino = 0x1b;
    format_etag(other, tag);
    tags.push_back(tag);
    other = base;
    other.st_size = 1001;
    format_etag(other, tag);
    tags.push_back(tag);
    other = base;
    other.st_mtim.tv_nsec = 1;
    format_etag(other, tag);
    tags.push_back(tag);
    for (size_t i = 0; i < tags.size(); i++)
        for (size_t j = i + 1; j < tags.size(); j++) EXPECT_NE(tags[i], tags[j]);

    struct stat largest = {};
    largest.st_ino = static_cast<ino_t>(-1);
    largest.st_size = INT64_MAX;
    largest.st_mtim.tv_sec = static_cast<time_t>(INT32_MAX);
    largest.st_mtim.tv_nsec = 999999999;
    format_etag(largest, tag);
    EXPECT_LT(strlen(tag), etag_text_size);
    EXPECT_EQ(tag[0], '"');
    EXPECT_EQ(tag[strlen(tag) - 1], '"');
}

}  // namespace
