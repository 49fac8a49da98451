// The header block of every answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Bytes of one formatted header line, NUL included.
constexpr size_t header_line_size = 10000;
// Bytes of one formatted date, NUL included.
constexpr size_t date_text_size = 100;

// Writes t as "Thu, 01 Jan 1970 00:00:00 GMT" (English names, UTC, whatever
// the locale) into out; returns the length written.
size_t format_http_date(time_t t, char* out, size_t size);

// Restarts response_text, sets req.status and req.body_length, and appends the
// status line and header lines in their fixed order, ending with the empty
// line. extra_header, encodings and type: null or "" for none; length < 0 for
// no Content-Length; last_modified -1 for no Last-Modified. Sends nothing.
void start_response(int status, const char* title, const char* extra_header,
                    const char* encodings, const char* type, int64_t length,
                    time_t last_modified);
