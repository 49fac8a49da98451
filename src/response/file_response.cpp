#include "response/file_response.h"

#include <cstring>
#include <ctime>

#include "content/type_table.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "request/parse.h"
#include "response/conditional.h"
#include "response/error_page.h"
#include "response/header.h"

namespace shelfd {

// The error text has no file and no time: its Last-Modified is the epoch.
constexpr time_t error_text_modified = 0;

int64_t fit_range_length(int64_t start, int64_t length, int64_t size) {
    // size and start are never negative here (sizes come from stat, starts
    // from digit runs), so size - start cannot overflow, and comparing
    // length with it avoids computing start + length.
    if (length < 0) length = size - start;
    if (length > size - start) length = size - start;
    return length;
}

void settle_range(byte_range& range, int64_t size) {
    if (range.suffix > 0) {
        range.start = suffix_range_start(range.suffix, size);
        range.length = size - range.start;
    } else if (range.open) {
        range.length = size - range.start;
    }
}

// Formats a type with the charset into out (short_text_size bytes): the
// types hold either no "%" or exactly one "%s", which takes the charset.
static void format_content_type(const char* type, char* out) {
    line_builder line = line_start(out, short_text_size);
    const char* placeholder = strstr(type, "%s");
    if (placeholder == nullptr) {
        line_put(&line, type);
        return;
    }
    line_put_bytes(&line, type, static_cast<size_t>(placeholder - type));
    line_put(&line, default_charset);
    line_put(&line, placeholder + 2);
}

// Builds the header block of a file answer for name, whose whole size is
// size: 206 with Content-Range when the request had a Range header, else 200.
// Fits the request's range to the size first. etag is null for the error
// text, which stands in for a file but is none: it offers no ranges and no
// tag.
static void start_file_answer(connection& conn, answer_record& answer, const char* name, int64_t size,
                              time_t last_modified, const char* etag) {
    byte_range& range = conn.request.range;
    range.length = fit_range_length(range.start, range.length, size);

    char encodings[encodings_buffer_size];
    char type[short_text_size];
    format_content_type(resolve_content_type(name, encodings), type);

    response_head head;
    head.status = range.present ? 206 : 200;
    head.revalidate = true;
    head.encodings = encodings;
    head.type = type;
    head.content_length = range.length;
    head.last_modified = last_modified;
    if (range.present) {
        head.range = &range;
        head.full_size = size;
    }
    if (etag != nullptr) {
        head.accept_ranges = true;
        head.etag = etag;
    }
    start_response(answer, head);
}

// 304: the client's copy is current. The validators, nothing else (RFC 9110
// section 15.4.5); no body, for GET as for HEAD.
static void start_not_modified(answer_record& answer, const char* etag, time_t last_modified) {
    response_head head;
    head.status = 304;
    head.revalidate = true;
    head.etag = etag;
    head.last_modified = last_modified;
    start_response(answer, head);
}

void serve_file(connection& conn, answer_record& answer) {
    int64_t size = static_cast<int64_t>(conn.target.st_size);
    byte_range& range = conn.request.range;
    // Placed before the file is opened: a 403 shows the placed range.
    settle_range(range, size);
    if (!stream_open(answer.file, conn.request.file_name, size)) {
        fail_request(conn, answer, 403, "", "File is protected.");
        return;
    }
    char etag[etag_text_size];
    format_etag(conn.target, etag);
    time_t last_modified = conn.target.st_mtime;
    time_t now = time(nullptr);
    if (check_preconditions(conn.request, etag, last_modified, now) == precondition::not_modified) {
        start_not_modified(answer, etag, last_modified);
        return;
    }
    // A resumed download whose copy no longer matches gets the whole file.
    if (range.present && conn.request.if_range != nullptr &&
        !if_range_holds(conn.request.if_range, etag, last_modified, now))
        range = byte_range{};
    start_file_answer(conn, answer, conn.request.file_name, size, last_modified, etag);
    if (conn.request.method == http_method::head) return;
    answer.body = body_source::file;
    answer.body_start = range.start;
    answer.body_length = range.length;
}

void serve_error_text(connection& conn, answer_record& answer, const char* text) {
    int64_t text_length = static_cast<int64_t>(strlen(text));
    byte_range& range = conn.request.range;
    settle_range(range, text_length);
    start_file_answer(conn, answer, conn.request.file_name, text_length, error_text_modified, nullptr);
    if (conn.request.method == http_method::head) return;
    // The text is served like a file of its length: exactly the bytes the
    // header block announced. Start and a positive length are both at most
    // INT64_MAX, so their sum cannot wrap in 64 unsigned bits.
    if (range.length > 0 &&
        static_cast<uint64_t>(range.start) + static_cast<uint64_t>(range.length) <= static_cast<uint64_t>(text_length)) {
        answer.body = body_source::text;
        answer.body_text = text + range.start;
        answer.body_length = range.length;
    }
}

void serve_text(connection& conn, answer_record& answer, const char* text) {
    char type[short_text_size];
    format_content_type(text_answer_type, type);

    int64_t length = static_cast<int64_t>(strlen(text));
    byte_range& range = conn.request.range;
    range.length = length;
    response_head head;
    head.type = type;
    head.content_length = length;
    head.last_modified = time(nullptr);
    // A Range header shows in every answer's block, as it always has; a text
    // is no file, and the whole it names is 0.
    if (range.present) head.range = &range;
    start_response(answer, head);
    if (conn.request.method == http_method::head) return;
    answer.body = body_source::text;
    answer.body_text = text;
    answer.body_length = length;
}

void serve_preflight(answer_record& answer) {
    // No Content-Length: a 204 has no body and must not announce one
    // (RFC 9110 section 8.6).
    response_head head;
    head.status = 204;
    head.preflight = true;
    start_response(answer, head);
}

}  // namespace shelfd
