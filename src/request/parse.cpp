#include "request/parse.h"

#include <cstring>
#include <strings.h>

#include "core/settings.h"

namespace shelfd {

// Bytes that separate the words of the request line.
constexpr const char* request_line_separators = " \t\n\r";
// Blanks skipped before a header value.
constexpr const char* header_blanks = " \t";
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
        // The answer places the suffix once the size is known.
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

// Several If-None-Match lines are one comma-separated list (RFC 9110
// section 5.3): the first value is used in place, later ones are joined to
// it in the record's own buffer.
static void add_tag_list(request_record& request, const char* value) {
    if (request.if_none_match == nullptr) {
        request.if_none_match = value;
        return;
    }
    text_buffer& joined = request.tag_lists;
    if (joined.length == 0)
        buffer_append(joined, request.if_none_match, static_cast<uint32_t>(strlen(request.if_none_match)));
    buffer_append(joined, ", ", 2);
    buffer_append(joined, value, static_cast<uint32_t>(strlen(value)));
    request.if_none_match = joined.data;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void url_decode(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0';) {
        if (in[0] == '%') {
            int high = hex_value(in[1]);
            int low = high >= 0 ? hex_value(in[2]) : -1;
            if (low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                in += 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// A header line starts with name (colon included), ignoring case: returns the
// value after the name and its leading blanks, else null.
static char* header_value(char* line, const char* name) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0) return nullptr;
    char* value = line + n;
    return value + strspn(value, header_blanks);
}

// Splits the request line into method word and target. False when the line
// lacks the separator after either word.
static bool split_request_line(request_record& request, char* line, char** method_word) {
    size_t method_len = strcspn(line, request_line_separators);
    if (line[method_len] == '\0') return false;
    line[method_len] = '\0';
    *method_word = line;

    char* target = line + method_len + 1;
    target += strspn(target, request_line_separators);
    size_t target_len = strcspn(target, request_line_separators);
    if (target[target_len] == '\0') return false;
    target[target_len] = '\0';
    // The protocol word after it is neither examined nor kept.

    char* question = strchr(target, '?');
    if (question != nullptr) {
        *question = '\0';
        request.query = question + 1;
    } else {
        request.query = "";
    }
    request.url_path = target;
    return true;
}

// Cuts the blanks off the end of a header value, in place (RFC 9110 section
// 5.5: they are not part of it).
static void trim_trailing_blanks(char* value) {
    size_t length = strlen(value);
    while (length > 0 && strchr(header_blanks, value[length - 1]) != nullptr) value[--length] = '\0';
}

static http_method method_of(const char* word) {
    if (strcasecmp(word, "GET") == 0) return http_method::get;
    if (strcasecmp(word, "HEAD") == 0) return http_method::head;
    if (strcasecmp(word, "POST") == 0) return http_method::post;
    // Without cross-origin reading nobody sends a preflight that needs an
    // answer, and OPTIONS stays unknown (501).
    if (allowed_origins.mode != cross_origin_mode::off && strcasecmp(word, "OPTIONS") == 0)
        return http_method::options;
    return http_method::none;
}

parse_outcome parse_request_head(request_record& request) {
    char* line = take_line(request);
    char* method_word = nullptr;
    if (line == nullptr || !split_request_line(request, line, &method_word))
        return parse_outcome::bad_request;
    request.method = method_of(method_word);
    request.range.start = 0;
    request.range.length = -1;
    request.range.open = false;
    request.range.suffix = 0;

    while ((line = take_line(request)) != nullptr && line[0] != '\0') {
        char* value;
        if ((value = header_value(line, "Host:")) != nullptr) {
            // A host that names a path or starts with a dot is refused at once.
            if (strchr(value, '/') != nullptr || value[0] == '.') return parse_outcome::bad_request;
        } else if ((value = header_value(line, "User-Agent:")) != nullptr) {
            request.user_agent = value;
        } else if ((value = header_value(line, "Range:")) != nullptr) {
            parse_range_value(value, request.range);
        } else if ((value = header_value(line, "If-None-Match:")) != nullptr) {
            add_tag_list(request, value);
        } else if ((value = header_value(line, "If-Modified-Since:")) != nullptr) {
            request.if_modified_since = value;
        } else if ((value = header_value(line, "If-Range:")) != nullptr) {
            request.if_range = value;
        } else if ((value = header_value(line, "Accept-Encoding:")) != nullptr) {
            read_accept_encoding(value, request.accept_encoding);
        } else if ((value = header_value(line, "Origin:")) != nullptr) {
            trim_trailing_blanks(value);
            request.origin = value;
        } else if ((value = header_value(line, "Access-Control-Request-Private-Network:")) != nullptr) {
            trim_trailing_blanks(value);
            request.asks_private_network = strcasecmp(value, "true") == 0;
        }
    }

    // A refused host is answered 400 before an unknown method is 501.
    if (request.method == http_method::none) return parse_outcome::bad_method;
    url_decode(request.url_path);
    return parse_outcome::ok;
}

}  // namespace shelfd
