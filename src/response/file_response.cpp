#include "response/file_response.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "content/type_table.h"
#include "request/request_record.h"
#include "response/error_page.h"
#include "response/header.h"
#include "response/line_builder.h"
#include "server/config.h"

// Bytes for the content type formatted with the charset.
constexpr size_t content_type_size = 500;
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

// Formats the resolved type with the charset: the types of the table hold
// either no "%" or exactly one "%s", which takes the charset.
static void format_content_type(const char* type, char* out) {
    line_builder line = line_start(out, content_type_size);
    const char* placeholder = strstr(type, "%s");
    if (placeholder == nullptr) {
        line_put(&line, type);
        return;
    }
    line_put_bytes(&line, type, static_cast<size_t>(placeholder - type));
    line_put(&line, default_charset);
    line_put(&line, placeholder + 2);
}

void send_body(file_stream* stream, int64_t count) {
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
        ssize_t written;
        for (;;) {
            written = write(client_fd, piece, static_cast<size_t>(n));
            if (written >= 0 || !is_retryable(errno)) break;
            sleep(retry_pause_seconds);
        }
        if (written < n) return;  // failed or short: the client sees the close
        count -= n;
    }
}

void serve_file() {
    file_stream* stream = stream_open(req.file_name);
    if (stream == nullptr) fail_request(403, "Forbidden", "", "File is protected.");
    if (req.range_start > 0) stream_seek(stream, req.range_start);
    req.range_length = fit_range_length(req.range_start, req.range_length, sb.st_size);

    char encodings[encodings_buffer_size];
    char type[content_type_size];
    format_content_type(resolve_content_type(req.file_name, encodings), type);

    if (req.has_range)
        start_response(206, "Partial content", "", encodings, type, req.range_length, sb.st_mtime);
    else
        start_response(200, "Ok", "", encodings, type, req.range_length, sb.st_mtime);
    flush_response();
    if (req.method == METHOD_HEAD) return;
    if (req.range_length > 0) send_body(stream, req.range_length);
    stream_close(stream);
}

void serve_text(const char* text) {
    char encodings[encodings_buffer_size];
    char type[content_type_size];
    format_content_type(resolve_content_type(text_answer_name, encodings), type);

    size_t length = strlen(text);
    req.range_length = static_cast<int64_t>(length);
    start_response(200, "Ok", "", encodings, type, static_cast<int64_t>(length), time(nullptr));
    flush_response();
    if (req.method == METHOD_HEAD) return;
    for (;;) {
        ssize_t written = write(client_fd, text, length);
        if (written >= 0 || !is_retryable(errno)) return;  // even a short write ends it
        sleep(retry_pause_seconds);
    }
}
