#include "response/file_response.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "content/type_table.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "request/parse.h"
#include "platform/platform.h"
#include "response/conditional.h"
#include "response/error_page.h"
#include "response/header.h"
#include "response/transmit.h"

namespace shelfd {

// Pause before an interrupted or would-block read of a body is tried again.
constexpr unsigned retry_pause_seconds = 1;
// The text answer is typed as if it were this file.
constexpr const char* text_answer_name = "/a.txt";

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
        if (!send_all(conn, piece, static_cast<size_t>(n))) return;  // the client sees the close
        count -= n;
    }
}

// Sets or clears the socket's non-blocking mode; one call.
static void set_nonblocking(int fd, bool on) {
    int value = on ? 1 : 0;
    ioctl(fd, FIONBIO, &value);
}

body_outcome send_body_zero_copy(connection& conn, int file_fd, int64_t start, int64_t count) {
    // A large body waits for room in the socket: its calls do not block but
    // wait in wait_to_send, whose clock sees each wait (a blocking sendfile
    // may wait several send timeouts in one call, and the client's silence
    // is then seen late). A small one fits the socket buffers of a client
    // that reads at all, and spares the two calls of the switch.
    bool waits_in_poll = count > cork_threshold;
    if (waits_in_poll) set_nonblocking(conn.fd, true);
    note_send_start(conn);
    int64_t at = start;
    bool nothing_sent = true;
    body_outcome outcome = body_outcome::sent;
    while (count > 0) {
        size_t piece = static_cast<uint64_t>(count) < sendfile_piece_size ? static_cast<size_t>(count)
                                                                          : sendfile_piece_size;
        long n = platform_sendfile64(conn.fd, file_fd, &at, piece);
        if (n > 0) {
            note_handed(conn, n);
            count -= n;
            nothing_sent = false;
            // Short from a blocking call: it waited out the send timeout (or
            // the file ended, which the next call tells).
            if (!waits_in_poll && static_cast<size_t>(n) < piece && !keep_sending_after_wait(conn)) {
                outcome = body_outcome::ended;
                break;
            }
            continue;
        }
        if (n == 0) {
            outcome = body_outcome::ended;  // the file ended early: it shrank
            break;
        }
        if (nothing_sent && sendfile_cannot_serve(errno)) {
            outcome = body_outcome::not_possible;
            break;
        }
        bool go_on = waits_in_poll && (errno == EAGAIN || errno == EWOULDBLOCK) ? wait_to_send(conn)
                                                                                : keep_sending_after(conn, errno);
        if (!go_on) {
            outcome = body_outcome::ended;
            break;
        }
    }
    // The close reads with the socket's receive timeout, which only a
    // blocking socket keeps.
    if (waits_in_poll) set_nonblocking(conn.fd, false);
    return outcome;
}

bool sendfile_cannot_serve(int error) {
    // EINVAL: a descriptor it cannot map (not a regular file, or a file
    // system without the support); ESPIPE: one without offsets (a pipe);
    // ENOSYS, EOPNOTSUPP: a kernel or a socket without it.
    return error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP;
}

// Sends the body of a file answer: count bytes from start on, which the
// stream's position already points at.
static void send_file_body(connection& conn, file_stream& stream, int64_t start, int64_t count) {
    if (count > cork_threshold) {
        // Only full segments go out until the close shuts the sending side,
        // which sends what is held back: no uncorking call is needed.
        int one = 1;
        setsockopt(conn.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    }
    if (!copy_bodies && send_body_zero_copy(conn, stream.fd.get(), start, count) != body_outcome::not_possible)
        return;
    send_body(conn, stream, count);
}

// Sends the header block of a file answer for name, whose whole size is
// size, with the range resolve_range has placed: 206 with Content-Range
// when the request had a Range header, else 200. When a body follows, the
// block waits in the socket to leave with its first bytes. etag is null for
// the error text, which stands in for a file but is none: it offers no
// ranges and no tag.
static void send_file_head(connection& conn, const char* name, int64_t size, time_t last_modified,
                           time_t now, const char* etag) {
    const byte_range& range = conn.request.range;
    char encodings[encodings_buffer_size];
    char type[short_text_size];
    format_content_type(resolve_content_type(name, encodings), type);

    response_head head;
    head.status = range.present ? 206 : 200;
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
    start_response(conn, head);
    bool body_follows = conn.request.method != http_method::head && range.length > 0;
    send_answer(conn, body_follows ? MSG_MORE : 0);
}

// 304: the client's copy is current. The validators, nothing else (RFC 9110
// section 15.4.5); no body, for GET as for HEAD.
static void send_not_modified(connection& conn, const char* etag, time_t last_modified, time_t now) {
    response_head head;
    head.status = 304;
    head.etag = etag;
    head.last_modified = last_modified;
    head.date = now;
    start_response(conn, head);
    send_answer(conn);
}

// Places the request's range in size bytes; a range past the end is
// answered 416 with the size it missed, which ends the process.
static void settle_range_or_fail(connection& conn, int64_t size) {
    if (resolve_range(conn.request.range, size) == range_answer::unsatisfiable)
        fail_request(conn, 416, "", "The range lies past the end of the file.");
}

void serve_file(connection& conn) {
    // The file belongs to the record, not to this call: a child ends without
    // closing it one by one (its exit closes everything). From here on the
    // record describes the descriptor that is sent, not the name routing
    // looked up, which may have been replaced since.
    file_stream& stream = conn.body;
    if (!stream_open_regular(stream, conn.request.file_name, conn.target))
        fail_request(conn, 403, "", "File is protected.");
    int64_t size = static_cast<int64_t>(conn.target.st_size);
    char etag[etag_text_size];
    format_etag(conn.target, etag);
    time_t now = time(nullptr);
    time_t last_modified = shown_last_modified(conn.target.st_mtime, now);
    if (check_preconditions(conn.request, etag, last_modified, now) == precondition::not_modified) {
        send_not_modified(conn, etag, last_modified, now);
        return;
    }
    byte_range& range = conn.request.range;
    // A resumed download whose copy no longer matches gets the whole file.
    if (range.present && conn.request.if_range != nullptr &&
        !if_range_holds(conn.request.if_range, etag, last_modified, now))
        range = byte_range{};
    settle_range_or_fail(conn, size);
    send_file_head(conn, conn.request.file_name, size, last_modified, now, etag);
    if (conn.request.method == http_method::head || range.length <= 0) return;
    stream_seek(stream, range.start);
    send_file_body(conn, stream, range.start, range.length);
}

void serve_error_text(connection& conn, const char* text) {
    byte_range& range = conn.request.range;
    // The text has no validator, so no If-Range can match it.
    if (range.present && conn.request.if_range != nullptr) range = byte_range{};
    int64_t size = static_cast<int64_t>(conn.target.st_size);
    settle_range_or_fail(conn, size);
    send_file_head(conn, conn.request.file_name, size, conn.target.st_mtime, time(nullptr), nullptr);
    if (conn.request.method == http_method::head) return;
    // The text is served like a file of its length: exactly the bytes the
    // header block announced, which resolve_range placed inside it.
    if (range.length > 0) send_all(conn, text + range.start, static_cast<size_t>(range.length));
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
    bool body_follows = conn.request.method != http_method::head && length > 0;
    if (!send_answer(conn, body_follows ? MSG_MORE : 0)) return;
    if (body_follows) send_all(conn, text, length);
}

}  // namespace shelfd
