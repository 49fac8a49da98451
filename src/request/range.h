// Byte ranges in one place: the value of a Range header as parsed, what it
// comes to against the size of what is served (the whole, one span, or
// nothing at all), and the Content-Range line's value. Pure logic.
#pragma once

#include <cstdint>

#include "core/line_builder.h"

namespace shelfd {

// The first range of a Range header, in the request's own numbers. Several
// Range lines are parsed over the same fields in turn, so a field keeps what
// an earlier line set when a later one leaves it out.
struct byte_range {
    bool present = false;  // a Range header was seen
    bool open = false;     // some line gave "first-" without a last byte; stays set
    int64_t start = 0;     // first byte
    int64_t length = -1;   // last - first + 1 as given; -1 until a last byte is given
    int64_t suffix = 0;    // "bytes=-N": the last N bytes (N >= 1); 0: no suffix range
};

// Bytes [start, start + length) of what is served.
struct range_span {
    int64_t start = 0;
    int64_t length = 0;
};

enum class range_fit {
    whole,          // no range: 200 with every byte
    span,           // 206 with the bytes of the span
    unsatisfiable,  // 416: no byte of the range lies in what is served
};

struct resolved_range {
    range_fit fit = range_fit::whole;
    range_span span;  // whole: all size bytes; span: the part to send; else empty
};

// Reads a Range header value (the text after the name and its blanks) into
// range: the six characters of the unit are skipped unexamined, then
// "first-last", "first-", "first", or "bytes=-N" (N >= 1). Sets
// range.present. Writes NUL bytes into the value; never reads past its end.
void parse_range_value(char* value, byte_range& range);

// What range comes to in a representation of size bytes: the whole without
// a range; a suffix range is the last bytes (the whole when it asks for
// more); an open range, one without a last byte, or one whose last byte
// comes before its first, runs to the end; one reaching past the end is
// cut there. A range that starts at or past the end, and any range of
// nothing, is unsatisfiable (RFC 9110 section 14.1.2). Never overflows.
resolved_range resolve(const byte_range& range, int64_t size);

// The numbers of a range as the request gave them, for the Content-Range
// line of answers that resolve no range against a file (error pages): the
// start and the length as parsed, however odd.
range_span asked_span(const byte_range& range);

// Appends "bytes <first>-<last>/<size>" for span, with last = start +
// length - 1 in wrapping arithmetic (the numbers of asked_span may be odd).
void put_content_range(line_builder* line, const range_span& span, int64_t size);
// Appends "bytes */<size>", the size an unsatisfiable range missed (RFC 9110
// section 14.4).
void put_unsatisfied_range(line_builder* line, int64_t size);

// First byte of the last `suffix` bytes (suffix >= 1) of size bytes: the
// first byte of all when suffix reaches size.
int64_t suffix_range_start(int64_t suffix, int64_t size);

// Value of the run of decimal digits at text (0 for an empty run), stored
// in *end_out the first byte after the run. Saturates at INT64_MAX.
int64_t parse_digit_run(const char* text, char** end_out);

}  // namespace shelfd
