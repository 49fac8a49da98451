#include "request/range.h"

#include <cstring>
#include <strings.h>

namespace shelfd {

// Characters skipped after the blanks of a Range value: the place of the unit
// ("bytes="), which is not examined.
constexpr size_t range_unit_length = 6;
// The unit a suffix range must name: "-N" after any other six characters
// keeps the answer it has always had (bytes 0 to N).
constexpr const char* suffix_range_unit = "bytes=";

int64_t parse_digit_run(const char* text, char** end_out) {
    int64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        // A run too long for 64 bits saturates: such a start lies beyond any
        // file and such an end beyond any file's last byte.
        if (value > (INT64_MAX - digit) / 10)
            value = INT64_MAX;
        else
            value = value * 10 + digit;
    }
    *end_out = const_cast<char*>(p);
    return value;
}

int64_t suffix_range_start(int64_t suffix, int64_t size) {
    // Compared before subtracting: size - suffix never goes below 0.
    return suffix >= size ? 0 : size - suffix;
}

// "bytes=-N" with N >= 1 (RFC 9110 section 14.1.1, suffix-range): the
// suffix length, else 0. Only the first range of a list counts, as for the
// other forms.
static int64_t suffix_length(const char* value) {
    if (strncasecmp(value, suffix_range_unit, range_unit_length) != 0) return 0;
    const char* dash = value + range_unit_length;
    if (dash[0] != '-' || dash[1] < '0' || dash[1] > '9') return 0;
    char* end;
    return parse_digit_run(dash + 1, &end);
}

void parse_range_value(char* value, byte_range& range) {
    range.present = true;
    range.suffix = suffix_length(value);
    if (range.suffix > 0) {
        // resolve places the suffix once the size is known.
        range.start = 0;
        range.length = -1;
        range.open = false;
        return;
    }
    // A value shorter than the skipped unit holds no digits: it reads as an
    // empty run (start 0), as a value without digits does.
    if (strnlen(value, range_unit_length) < range_unit_length) {
        range.start = 0;
        return;
    }
    char* end;
    range.start = parse_digit_run(value + range_unit_length, &end);
    char stop = *end;
    *end = '\0';
    if (stop != '-') return;  // no "-": the length stays as it was

    char* last_text = end + 1;
    char* last_end;
    int64_t last = parse_digit_run(last_text, &last_end);
    *last_end = '\0';
    if (last_end == last_text) {
        range.open = true;
        return;
    }
    // last - start + 1 in 64 bits; both are >= 0, so only the + 1 can
    // overflow (last = INT64_MAX, start = 0): saturate.
    int64_t difference = last - range.start;
    range.length = difference == INT64_MAX ? INT64_MAX : difference + 1;
}

resolved_range resolve(const byte_range& range, int64_t size) {
    resolved_range out;
    if (!range.present) {
        out.span = {0, size};
        return out;
    }
    out.fit = range_fit::unsatisfiable;
    // size and start are never negative here (sizes come from fstat, starts
    // from digit runs), so size - start cannot overflow once start < size,
    // and comparing length with it avoids computing start + length.
    if (range.suffix > 0) {
        if (size == 0) return out;
        int64_t start = suffix_range_start(range.suffix, size);
        out.fit = range_fit::span;
        out.span = {start, size - start};
        return out;
    }
    if (range.start >= size) return out;
    int64_t rest = size - range.start;
    bool to_end = range.open || range.length < 0 || range.length > rest;
    out.fit = range_fit::span;
    out.span = {range.start, to_end ? rest : range.length};
    return out;
}

range_span asked_span(const byte_range& range) {
    return {range.start, range.length};
}

void put_content_range(line_builder* line, const range_span& span, int64_t size) {
    // Wrapping arithmetic: unsigned math keeps odd asked numbers free of
    // undefined behaviour.
    int64_t last = static_cast<int64_t>(static_cast<uint64_t>(span.start) + static_cast<uint64_t>(span.length) - 1u);
    line_put(line, "bytes ");
    line_put_int64(line, span.start);
    line_put(line, "-");
    line_put_int64(line, last);
    line_put(line, "/");
    line_put_int64(line, size);
}

void put_unsatisfied_range(line_builder* line, int64_t size) {
    line_put(line, "bytes */");
    line_put_int64(line, size);
}

}  // namespace shelfd
