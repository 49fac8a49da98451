// Wildcard patterns: "|"-separated alternatives; "?" one byte, "*" a run
// without "/", "**" any run. Anchored at both ends.
#pragma once

namespace shelfd {

// True if some alternative of pattern matches the whole text.
bool wildcard_match(const char* pattern, const char* text);
// Matches one alternative of n bytes (not necessarily NUL-terminated there)
// against the whole NUL-terminated text.
bool wildcard_match_segment(const char* pattern, int n, const char* text);

}  // namespace shelfd
