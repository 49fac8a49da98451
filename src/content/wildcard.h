// Wildcard patterns: "|"-separated alternatives; "?" one byte, "*" a run
// without "/", "**" any run. Anchored at both ends.
#pragma once

namespace shelfd {

// 1 if some alternative of pattern matches the whole text, else 0.
int wildcard_match(const char* pattern, const char* text);
// Matches one alternative of n bytes (not necessarily NUL-terminated there)
// against the whole NUL-terminated text; 1 or 0.
int wildcard_match_segment(const char* pattern, int n, const char* text);

}  // namespace shelfd
