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

range_answer resolve_range(byte_range& range, int64_t size) {
    if (!range.present) {
        range.start = 0;
        range.length = size;
        return range_answer::whole;
    }
    // size and start are never negative here (sizes come from fstat, starts
    // from digit runs), so size - start cannot overflow once start < size,
    // and comparing length with it avoids computing start + length.
    if (range.suffix > 0) {
        if (size == 0) return range_answer::unsatisfiable;
        range.start = suffix_range_start(range.suffix, size);
        range.length = size - range.start;
        return range_answer::part;
    }
    if (range.start >= size) return range_answer::unsatisfiable;
    if (range.open || range.length < 0 || range.length > size - range.start) range.length = size - range.start;
    return range_answer::part;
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
// size, with the range resolve_range has placed: 206 with Content-Range
// when the request had a Range header, else 200. now is the time of its
// Date line. etag is null for the error text, which stands in for a file
// but is none: it offers no ranges and no tag.
static void start_file_answer(const connection& conn, answer_record& answer, const char* name, int64_t size,
                              time_t last_modified, time_t now, const char* etag) {
    const byte_range& range = conn.request.range;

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
    head.date = now;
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
static void start_not_modified(answer_record& answer, const char* etag, time_t last_modified, time_t now) {
    response_head head;
    head.status = 304;
    head.revalidate = true;
    head.etag = etag;
    head.last_modified = last_modified;
    head.date = now;
    start_response(answer, head);
}

void serve_file(connection& conn, answer_record& answer) {
    // From here on the record describes the descriptor that is sent, not the
    // name routing looked up, which may have been replaced since.
    if (!stream_open(answer.file, conn.request.file_name, conn.target)) {
        fail_request(conn, answer, 403, "", "File is protected.");
        return;
    }
    int64_t size = static_cast<int64_t>(conn.target.st_size);
    char etag[etag_text_size];
    format_etag(conn.target, etag);
    time_t now = time(nullptr);
    time_t last_modified = shown_last_modified(conn.target.st_mtime, now);
    if (check_preconditions(conn.request, etag, last_modified, now) == precondition::not_modified) {
        start_not_modified(answer, etag, last_modified, now);
        return;
    }
    byte_range& range = conn.request.range;
    // A resumed download whose copy no longer matches gets the whole file.
    if (range.present && conn.request.if_range != nullptr &&
        !if_range_holds(conn.request.if_range, etag, last_modified, now))
        range = byte_range{};
    if (resolve_range(range, size) == range_answer::unsatisfiable) {
        fail_unsatisfiable_range(conn, answer, size);
        return;
    }
    start_file_answer(conn, answer, conn.request.file_name, size, last_modified, now, etag);
    if (conn.request.method == http_method::head) return;
    answer.body = body_source::file;
    answer.body_start = range.start;
    answer.body_length = range.length;
}

void serve_error_text(connection& conn, answer_record& answer, const char* text) {
    int64_t text_length = static_cast<int64_t>(strlen(text));
    byte_range& range = conn.request.range;
    // The text has no validator, so no If-Range can match it.
    if (range.present && conn.request.if_range != nullptr) range = byte_range{};
    if (resolve_range(range, text_length) == range_answer::unsatisfiable) {
        fail_unsatisfiable_range(conn, answer, text_length);
        return;
    }
    start_file_answer(conn, answer, conn.request.file_name, text_length, error_text_modified, time(nullptr),
                      nullptr);
    if (conn.request.method == http_method::head) return;
    // The text is served like a file of its length: exactly the bytes the
    // header block announced, which resolve_range placed inside it.
    answer.body = body_source::text;
    answer.body_text = text + range.start;
    answer.body_length = range.length;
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
