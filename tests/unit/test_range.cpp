// The byte range unit: what a parsed range comes to against a size, and
// the Content-Range value it formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "request/range.h"

using namespace shelfd;

namespace {

struct resolve_case {
    byte_range range;  // as parsed
    int64_t size;
    range_fit fit;
    int64_t start;   // placed (when not unsatisfiable)
    int64_t length;
    const char* note;
};

byte_range parsed(int64_t start, int64_t length, bool open = false, int64_t suffix = 0) {
    byte_range range;
    range.present = true;
    range.open = open;
    range.start = start;
    range.length = length;
    range.suffix = suffix;
    return range;
}

TEST(Range, ResolveAgainstTheSize) {
    const std::vector<resolve_case> cases = {
        {byte_range{}, 1000, range_fit::whole, 0, 1000, "no Range header"},
        {byte_range{}, 0, range_fit::whole, 0, 0, "no Range header, empty file"},
        {parsed(100, 100), 1000, range_fit::span, 100, 100, "100-199"},
        {parsed(100, -1, true), 1000, range_fit::span, 100, 900, "100- (open)"},
        {parsed(100, -1), 1000, range_fit::span, 100, 900, "bytes=100 (no dash)"},
        {parsed(900, 1101), 1000, range_fit::span, 900, 100, "900-2000: cut at the end"},
        {parsed(500, -399), 1000, range_fit::span, 500, 500, "500-100: to the end"},
        {parsed(5, 0), 1000, range_fit::span, 5, 0, "5-4: nothing, as always"},
        {parsed(999, 1), 1000, range_fit::span, 999, 1, "the last byte"},
        {parsed(0, INT64_MAX), 1000, range_fit::span, 0, 1000, "a huge last byte"},
        {parsed(0, -1, false, 100), 1000, range_fit::span, 900, 100, "-100"},
        {parsed(0, -1, false, 5000), 1000, range_fit::span, 0, 1000, "-5000: the whole file"},
        {parsed(0, -1, false, INT64_MAX), 1, range_fit::span, 0, 1, "a huge suffix"},
        {parsed(1000, -1, true), 1000, range_fit::unsatisfiable, 0, 0, "1000-: starts at the end"},
        {parsed(2000, 1), 1000, range_fit::unsatisfiable, 0, 0, "2000-2000: past the end"},
        {parsed(INT64_MAX, -1, true), 1000, range_fit::unsatisfiable, 0, 0, "a huge first byte"},
        {parsed(0, 1), 0, range_fit::unsatisfiable, 0, 0, "0-0 of an empty file"},
        {parsed(0, -1, true), 0, range_fit::unsatisfiable, 0, 0, "0- of an empty file"},
        {parsed(0, -1, false, 5), 0, range_fit::unsatisfiable, 0, 0, "-5 of an empty file"},
    };
    for (const resolve_case& c : cases) {
        SCOPED_TRACE(c.note);
        resolved_range resolved = resolve(c.range, c.size);
        ASSERT_EQ(resolved.fit, c.fit);
        if (c.fit == range_fit::unsatisfiable) continue;
        EXPECT_EQ(resolved.span.start, c.start);
        EXPECT_EQ(resolved.span.length, c.length);
    }
}

// The value as asked (an error page's line) keeps the request's numbers,
// however odd; the unsatisfied form names the size alone.
TEST(Range, ContentRangeValues) {
    struct value_case {
        range_span span;
        int64_t size;
        const char* value;
    } cases[] = {
        {{100, 900}, 1000, "bytes 100-999/1000"},
        {{5, 0}, 1000, "bytes 5-4/1000"},
        {{0, -1}, 17, "bytes 0--2/17"},
        {{0, INT64_MAX}, 5, "bytes 0-9223372036854775806/5"},
    };
    for (const value_case& c : cases) {
        char text[100];
        line_builder line = line_start(text, sizeof text);
        put_content_range(&line, c.span, c.size);
        EXPECT_STREQ(text, c.value);
    }
    char text[100];
    line_builder line = line_start(text, sizeof text);
    put_unsatisfied_range(&line, 17);
    EXPECT_STREQ(text, "bytes */17");
    byte_range asked;
    asked.present = true;
    asked.start = 5;
    asked.open = true;
    EXPECT_EQ(asked_span(asked).start, 5);
    EXPECT_EQ(asked_span(asked).length, -1) << "the numbers as parsed, not resolved";
}

}  // namespace
