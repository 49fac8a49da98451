#include "core/line_builder.h"

#include <cstring>

namespace shelfd {

line_builder line_start(char* data, size_t capacity) {
    data[0] = '\0';
    return line_builder{data, capacity, 0};
}

void line_put_bytes(line_builder* line, const char* bytes, size_t count) {
    size_t room = line->capacity - 1 - line->length;
    if (count > room) count = room;
    memcpy(line->data + line->length, bytes, count);
    line->length += count;
    line->data[line->length] = '\0';
}

void line_put(line_builder* line, const char* text) {
    line_put_bytes(line, text, strlen(text));
}

void line_put_int64(line_builder* line, int64_t value, int width) {
    char digits[24];
    int n = 0;
    // Works on the magnitude as unsigned so that INT64_MIN is no overflow.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    if (value < 0) line_put_bytes(line, "-", 1);
    char ordered[24];
    for (int i = 0; i < n; i++) ordered[i] = digits[n - 1 - i];
    line_put_bytes(line, ordered, static_cast<size_t>(n));
}

}  // namespace shelfd
