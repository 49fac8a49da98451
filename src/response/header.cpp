#include "response/header.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "request/request_record.h"
#include "server/config.h"

static const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

size_t format_http_date(time_t t, char* out, size_t size) {
    // RFC 9110 section 5.6.7 (IMF-fixdate). The names come from our own
    // tables so that no locale can change them.
    struct tm parts;
    if (gmtime_r(&t, &parts) == nullptr) {
        out[0] = '\0';
        return 0;
    }
    int n = snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                     day_names[parts.tm_wday % 7], parts.tm_mday, month_names[parts.tm_mon % 12],
                     parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (n < 0) n = 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Formats one line into the scratch area and appends the text actually
// stored there: a line longer than the area is cut, never overrun.
__attribute__((format(printf, 1, 2))) static void append_line(const char* format, ...) {
    char line[header_line_size];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    uint32_t stored = static_cast<size_t>(n) < sizeof line ? static_cast<uint32_t>(n)
                                                           : static_cast<uint32_t>(sizeof line - 1);
    response_append(line, stored);
}

static bool present(const char* text) {
    return text != nullptr && text[0] != '\0';
}

void start_response(int status, const char* title, const char* extra_header,
                    const char* encodings, const char* type, int64_t length,
                    time_t last_modified) {
    char date[date_text_size];

    req.response_text.capacity = 0;
    req.status = status;
    req.body_length = length;

    append_line("HTTP/1.1 %d %s\r\n", status, title);
    append_line("Server: %s\r\n", server_banner);
    format_http_date(time(nullptr), date, sizeof date);
    append_line("Date: %s\r\n", date);
    // Successes and redirects may be cached; anything else must not be.
    if (status / 100 != 2 && status / 100 != 3) append_line("Cache-Control: no-cache,no-store\r\n");
    if (present(extra_header)) append_line("%s\r\n", extra_header);
    if (present(encodings)) append_line("Content-Encoding: %s\r\n", encodings);
    if (present(type)) append_line("Content-Type: %s\r\n", type);
    if (length >= 0) append_line("Content-Length: %" PRId64 "\r\n", length);
    if (req.has_range) {
        // Wrapping arithmetic: the values are what the request made of them,
        // however odd; unsigned math keeps the line free of undefined behaviour.
        int64_t last = static_cast<int64_t>(static_cast<uint64_t>(req.range_start) +
                                            static_cast<uint64_t>(req.range_length) - 1u);
        append_line("Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
                    req.range_start, last, static_cast<int64_t>(sb.st_size));
    }
    if (last_modified != static_cast<time_t>(-1)) {
        format_http_date(last_modified, date, sizeof date);
        append_line("Last-Modified: %s\r\n", date);
    }
    append_line("Connection: close\r\n\r\n");
}
