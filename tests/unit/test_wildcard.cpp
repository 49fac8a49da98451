// Wildcard patterns: alternatives, "?", "*" and "**", anchored at both ends.
#include <gtest/gtest.h>

#include <vector>

#include "content/wildcard.h"

using namespace shelfd;

namespace {

struct match_case {
    const char* pattern;
    const char* text;
    int expected;
    const char* note;
};

TEST(Wildcard, Match) {
    const std::vector<match_case> cases = {
        {"**MSIE**", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", 1, "contains MSIE"},
        {"**MSIE**", "MSIE", 1, "exactly MSIE"},
        {"**MSIE**", "a/b/MSIE/c", 1, "double stars cross slashes"},
        {"**MSIE**", "", 0, "empty user agent"},
        {"**MSIE**", "Mozilla/5.0 (compatible; msie 9.0)", 0, "no case folding"},
        {"**MSIE**", "MSI", 0, "too short"},
        {"a*c", "abc", 1, "single star over one byte"},
        {"a*c", "ac", 1, "single star over nothing"},
        {"a*c", "abbbc", 1, "single star over a run"},
        {"a*c", "ab/c", 0, "single star does not cross /"},
        {"a*c", "abcd", 0, "anchored at the end"},
        {"a**c", "abc", 1, "double star over one byte"},
        {"a**c", "ab/c", 1, "double star crosses /"},
        {"*c", "abcc", 1, "longest run first, still finds the match"},
        {"a*b*c", "aXbYc", 1, "two single stars"},
        {"a*b*c", "aXbY/c", 0, "second star meets a /"},
        {"*/*", "dir/file", 1, "star on each side of a slash"},
        {"*/*", "dir/sub/file", 0, "one slash only"},
        {"**/*", "a/b/c", 1, "double star takes the leading directories"},
        {"*.html", "d/index.html", 0, "star cannot take the directory"},
        {"*", "", 1, "star matches the empty text"},
        {"*", "a/b", 0, "star alone stops at /"},
        {"**", "a/b", 1, "double star alone takes all"},
        {"***", "a/b", 1, "double star then single star"},
        {"ab?", "ab", 0, "? needs a byte"},
        {"ab?", "ab/", 1, "? takes a /"},
        {"ab?", "abcd", 0, "? takes exactly one byte"},
        {"?", "", 0, "? against the empty text"},
        {"", "", 1, "empty pattern, empty text"},
        {"", "a", 0, "empty pattern, some text"},
        {"x|y", "x", 1, "first alternative"},
        {"x|y", "y", 1, "second alternative"},
        {"x|y", "xy", 0, "alternatives are not concatenated"},
        {"x|y", "", 0, "no empty alternative"},
        {"a*|b", "b", 1, "second alternative after a failing star"},
        {"a*|b", "abc", 1, "first alternative"},
        {"a*|b", "c", 0, "neither"},
        {"|x", "", 1, "empty first alternative"},
        {"x|", "", 1, "empty last alternative"},
        {"x||y", "", 1, "empty middle alternative"},
        {"|", "", 1, "two empty alternatives"},
        {"|", "|", 0, "| never stands for itself"},
        {"abc", "abc", 1, "literal text"},
        {"abc", "abcd", 0, "trailing text fails"},
        {"abc", "ab", 0, "missing text fails"},
        {"abc", "ABC", 0, "bytes compare exactly"},
    };
    for (const match_case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.expected)
            << "pattern \"" << c.pattern << "\" text \"" << c.text << "\": " << c.note;
}

// A segment is the first n bytes of the pattern, whatever follows them.
TEST(Wildcard, SegmentStopsAtItsLength) {
    struct segment_case {
        const char* pattern;
        int n;
        const char* text;
        int expected;
        const char* note;
    };
    const std::vector<segment_case> cases = {
        {"abc", 2, "ab", 1, "bytes after n are not part of the pattern"},
        {"abc", 2, "abc", 0, "so they do not match text either"},
        {"a*", 1, "abc", 0, "a star after n is not used"},
        {"a**", 2, "a/b", 0, "a star after n does not make a double star"},
        {"a**", 2, "ab", 1, "the star inside n is a single star"},
        {"ab|cd", 2, "ab", 1, "stops before the |"},
        {"x", 0, "", 1, "empty segment, empty text"},
        {"x", 0, "x", 0, "empty segment, some text"},
    };
    for (const segment_case& c : cases)
        EXPECT_EQ(wildcard_match_segment(c.pattern, c.n, c.text), c.expected)
            << "pattern \"" << c.pattern << "\" n " << c.n << " text \"" << c.text << "\": " << c.note;

    // A pattern held in an array with no NUL: a sanitizer build would report
    // any read past its last byte.
    const char star_last[] = {'a', '*'};
    EXPECT_EQ(wildcard_match_segment(star_last, 2, "abc"), 1);
    EXPECT_EQ(wildcard_match_segment(star_last, 2, "ab/c"), 0);
    const char question_last[] = {'a', '?'};
    EXPECT_EQ(wildcard_match_segment(question_last, 2, "a"), 0);
}

}  // namespace
