// Anchored wildcard matching: "?" one byte, "*" a run without "/", "**" any
// run, alternatives separated by "|". No escapes, no allocation, no state.
#include "content/wildcard.h"

#include <cstring>

namespace shelfd {

bool wildcard_match(const char* pattern, const char* text) {
    // Alternatives are tried left to right; the first match wins.
    for (;;) {
        const char* bar = strchr(pattern, '|');
        if (bar == nullptr)
            return wildcard_match_segment(pattern, static_cast<int>(strlen(pattern)), text);
        if (wildcard_match_segment(pattern, static_cast<int>(bar - pattern), text)) return true;
        pattern = bar + 1;
    }
}

// Tries the pattern after a star against every run the star may take, the
// longest (span bytes) first.
static bool match_after_star(const char* rest, int rest_n, const char* text, size_t span) {
    for (size_t skip = span + 1; skip-- > 0;) {
        if (wildcard_match_segment(rest, rest_n, text + skip)) return true;
    }
    return false;
}

bool wildcard_match_segment(const char* pattern, int n, const char* text) {
    int i = 0;
    while (i < n) {
        char c = pattern[i];
        if (c == '*') {
            // Only look at the next byte when it is still part of the alternative.
            if (i + 1 < n && pattern[i + 1] == '*')
                return match_after_star(pattern + i + 2, n - i - 2, text, strlen(text));
            return match_after_star(pattern + i + 1, n - i - 1, text, strcspn(text, "/"));
        }
        if (*text == '\0') return false;
        if (c != '?' && c != *text) return false;
        i++;
        text++;
    }
    return *text == '\0';
}

}  // namespace shelfd
