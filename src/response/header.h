// The header block of every answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/settings.h"
#include "request/connection.h"
#include "request/range.h"
#include "response/answer.h"

namespace shelfd {

// Bytes of one formatted date, NUL included.
constexpr size_t date_text_size = 100;

// What a header block says besides the fixed lines. Every field has a value
// that means "no such line".
struct response_head {
    int status = 200;
    const char* extra_header = "";   // one more header line without CR LF, or ""
    const char* encodings = "";      // Content-Encoding value, or ""
    const char* vary = "";           // Vary value, or ""
    const char* type = "";           // Content-Type value, or ""
    int64_t content_length = -1;     // -1: no Content-Length
    time_t last_modified = static_cast<time_t>(-1);  // -1: no Last-Modified
    // The Content-Range line: shown when range is not null, with the size
    // of the whole file.
    const range_span* range = nullptr;
    int64_t full_size = 0;
    // >= 0: "Content-Range: bytes */<size>", the size a range of a 416
    // answer could not be placed in (RFC 9110 section 14.4).
    int64_t unsatisfied_size = -1;
    // The time of the Date line; -1: the clock when the block is built. An
    // answer whose Last-Modified was measured against a time passes it, so
    // that both lines tell of the same second.
    time_t date = static_cast<time_t>(-1);
    // Answers that serve a file of the data directory say that they take
    // byte ranges and carry the file's entity tag ("" for none).
    bool accept_ranges = false;
    const char* etag = "";
    // Content-Security-Policy value, or "".
    const char* content_policy = "";
    // File answers: "Cache-Control: no-cache", so that clients keep their
    // copy but ask each time whether it is still current (a replaced book is
    // seen at once, at the cost of a 304).
    bool revalidate = false;
    // The answer to an OPTIONS preflight: the cross-origin lines say which
    // methods and headers the real request may use.
    bool preflight = false;
};

// The reason phrase of a status, as the reader app has always seen it
// ("Ok", "Partial content", "Not Found"...); "" for a status shelfd never sends.
const char* reason_phrase(int status);

// Writes t as "Thu, 01 Jan 1970 00:00:00 GMT" (English names, UTC, whatever
// the locale) into out; returns the length written.
size_t format_http_date(time_t t, char* out, size_t size);

// The cross-origin lines a request's answers get (answer.cross_origin):
// none while cross-origin reading is off or before the request passed the
// gate (the access prefix or the login route); else "Vary: Origin" with a
// list of origins, and for an allowed Origin the list's own entry (or "*"),
// never the request's bytes.
// gate_passed: what routing found (route_decision::gate_passed).
cross_origin_grant grant_cross_origin(const request_record& request, bool gate_passed, const server_config& config);

// Empties the answer's leading bytes and appends the status line and header lines
// in their fixed order, ending with the empty line, the cross-origin lines
// of answer.cross_origin among them. Sends nothing.
void start_response(answer_record& answer, const response_head& head);

}  // namespace shelfd
