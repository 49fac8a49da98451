#include "response/file_response.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "content/type_table.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "response/error_page.h"
#include "response/header.h"

namespace shelfd {

// Pause before an interrupted or would-block read or write of a body is tried again.
constexpr unsigned retry_pause_seconds = 1;
// The text answer is typed as if it were this file.
constexpr const char* text_answer_name = "/a.txt";

int64_t fit_range_length(int64_t start, int64_t length, int64_t size) {
    // size and start are never negative here (sizes come from stat, starts
    // from digit runs), so size - start cannot overflow, and comparing
    // length with it avoids computing start + length.
    if (length < 0) length = size - start;
    if (length > size - start) length = size - start;
    return length;
}

static bool is_retryable(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// Formats the resolved type with the charset into out (short_text_size
// bytes): the types of the table hold either no "%" or exactly one "%s",
// which takes the charset.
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

// Writes all of bytes, waiting out interruptions; false when the client
// failed or took only part of them.
static bool write_piece(int fd, const char* bytes, size_t count) {
    ssize_t written;
    for (;;) {
        written = write(fd, bytes, count);
        if (written >= 0 || !is_retryable(errno)) break;
        sleep(retry_pause_seconds);
    }
    return written == static_cast<ssize_t>(count);
}

void send_body(connection& conn, file_stream& stream, int64_t count) {
    // A scratch area, not state: each piece is written before the next read.
    static char piece[body_piece_size];
    while (count > 0) {
        int want = count < body_piece_size ? static_cast<int>(count) : body_piece_size;
        int n = stream_read(stream, piece, want);
        if (n < 0) {
            if (!is_retryable(errno)) return;
            sleep(retry_pause_seconds);
            continue;
        }
        if (n == 0) return;  // the file ended early
        if (!write_piece(conn.fd, piece, static_cast<size_t>(n))) return;  // the client sees the close
        count -= n;
    }
}

// Sends the header block of a file answer for name, whose whole size is
// size: 206 with Content-Range when the request had a Range header, else 200.
// Fits the request's range to the size first.
static void send_file_head(connection& conn, const char* name, int64_t size, time_t last_modified) {
    byte_range& range = conn.request.range;
    range.length = fit_range_length(range.start, range.length, size);

    char encodings[encodings_buffer_size];
    char type[short_text_size];
    format_content_type(resolve_content_type(name, encodings), type);

    response_head head;
    head.status = range.present ? 206 : 200;
    head.encodings = encodings;
    head.type = type;
    head.content_length = range.length;
    head.last_modified = last_modified;
    if (range.present) {
        head.range = &range;
        head.full_size = size;
    }
    start_response(conn, head);
    flush_answer(conn);
}

void serve_file(connection& conn) {
    file_stream stream;
    if (!stream_open(stream, conn.request.file_name)) fail_request(conn, 403, "", "File is protected.");
    const byte_range& range = conn.request.range;
    if (range.start > 0) stream_seek(stream, range.start);
    send_file_head(conn, conn.request.file_name, static_cast<int64_t>(conn.target.st_size),
                   conn.target.st_mtime);
    if (conn.request.method == http_method::head) return;
    if (range.length > 0) send_body(conn, stream, range.length);
}

void serve_error_text(connection& conn, const char* text) {
    send_file_head(conn, conn.request.file_name, static_cast<int64_t>(conn.target.st_size),
                   conn.target.st_mtime);
    if (conn.request.method == http_method::head) return;
    // The whole text goes out in one piece whatever part was asked for.
    if (conn.request.range.length > 0) write_piece(conn.fd, text, strlen(text));
}

void serve_text(connection& conn, const char* text) {
    char encodings[encodings_buffer_size];
    char type[short_text_size];
    format_content_type(resolve_content_type(text_answer_name, encodings), type);

    size_t length = strlen(text);
    byte_range& range = conn.request.range;
    range.length = static_cast<int64_t>(length);
    response_head head;
    head.encodings = encodings;
    head.type = type;
    head.content_length = static_cast<int64_t>(length);
    head.last_modified = time(nullptr);
    // A Range header shows in every answer's block, as it always has.
    if (range.present) {
        head.range = &range;
        head.full_size = static_cast<int64_t>(conn.target.st_size);
    }
    start_response(conn, head);
    flush_answer(conn);
    if (conn.request.method == http_method::head) return;
    for (;;) {
        ssize_t written = write(conn.fd, text, length);
        if (written >= 0 || !is_retryable(errno)) return;  // even a short write ends it
        sleep(retry_pause_seconds);
    }
}

}  // namespace shelfd
