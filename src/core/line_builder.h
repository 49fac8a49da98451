// A header line built in a fixed scratch area without the printf family:
// the child's path to the first byte stays short and touches little code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shelfd {

// Bytes past capacity - 1 are dropped, as a formatted line that does not fit
// its scratch area is cut; data is always NUL-terminated.
struct line_builder {
    char* data;
    size_t capacity;
    size_t length;
};

line_builder line_start(char* data, size_t capacity);
void line_put(line_builder* line, const char* text);
void line_put_bytes(line_builder* line, const char* bytes, size_t count);
// Decimal, with a leading "-" for negative values; at least `width` digits,
// zero-padded.
void line_put_int64(line_builder* line, int64_t value, int width = 1);

}  // namespace shelfd
