#include "request/read_head.h"

#include <cerrno>
#include <cstring>

#include "core/server_end.h"
#include "platform/platform.h"

namespace shelfd {

bool head_scan_complete(head_scan& scan, const text_buffer& text) {
    if (scan.hidden) return false;
    // A terminator that ends in the new bytes may begin up to 3 bytes
    // before them.
    uint32_t from = scan.searched > 3 ? scan.searched - 3 : 0;
    const char* start = text.data + from;
    size_t span = text.length - from;
    const char* nul = static_cast<const char*>(memchr(start, '\0', span));
    if (nul != nullptr) {
        span = static_cast<size_t>(nul - start);
        scan.hidden = true;
    }
    scan.searched = text.length;
    return memmem(start, span, "\r\n\r\n", 4) != nullptr || memmem(start, span, "\n\n", 2) != nullptr;
}

enum class wait_result { readable, timed_out, server_stopped };

// The deadline of a head: timeout_seconds (0: none) from the first wait for
// its bytes, in monotonic milliseconds once set (at_ms, -1 before).
struct head_deadline {
    unsigned timeout_seconds;
    int64_t at_ms;
};

// The deadline's time, read from the clock on the first call; -1 when the
// head has none.
static int64_t deadline_ms_of(head_deadline& deadline) {
    if (deadline.timeout_seconds == 0) return -1;
    if (deadline.at_ms < 0)
        deadline.at_ms = platform::monotonic_ms() + static_cast<int64_t>(deadline.timeout_seconds) * 1000;
    return deadline.at_ms;
}

// Waits until the client socket is readable or the deadline (monotonic
// milliseconds) has passed; deadline_ms < 0 waits without a limit. The
// server's life pipe is watched alongside: a stopped server ends the wait,
// a card gone is noted in conn and the wait goes on (the head that is
// awaited is answered).
static wait_result wait_readable(connection& conn, int64_t deadline_ms) {
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - platform::monotonic_ms();
            if (left <= 0) return wait_result::timed_out;
            wait_ms = static_cast<int>(left);
        }
        struct pollfd entries[2] = {{conn.fd, POLLIN, 0}, {conn.server_end_fd, POLLIN, 0}};
        int ready = platform::poll(entries, conn.server_end_fd >= 0 ? 2 : 1, wait_ms);
        if (ready == 0) return wait_result::timed_out;
        if (ready < 0) {
            if (errno != EINTR && errno != EAGAIN) return wait_result::readable;  // read tells
            continue;
        }
        switch (server_state_from(entries[1].revents)) {
        case server_state::stopped:
            conn.server_seen = server_state::stopped;
            return wait_result::server_stopped;
        case server_state::card_gone:
            conn.server_seen = server_state::card_gone;
            conn.server_end_fd = -1;
            break;
        case server_state::running:
            break;
        }
        if (entries[0].revents != 0) return wait_result::readable;  // readable, closed or failed: read tells which
    }
}

// Reads one piece: at once when bytes have arrived (the usual case, the
// head comes with the connection), else after waiting for them. -2 when the
// wait timed out, -3 when the server was stopped; otherwise what read
// returned.
static ssize_t read_piece(connection& conn, char* piece, size_t size, head_deadline& deadline) {
    ssize_t n = platform::recv(conn.fd, piece, size, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)) return n;
    switch (wait_readable(conn, deadline_ms_of(deadline))) {
    case wait_result::timed_out: return -2;
    case wait_result::server_stopped: return -3;
    case wait_result::readable: break;
    }
    return platform::read(conn.fd, piece, size);
}

uint32_t head_end(const text_buffer& text) {
    if (text.length == 0) return 0;
    size_t span = text.length;
    const char* nul = static_cast<const char*>(memchr(text.data, '\0', span));
    if (nul != nullptr) span = static_cast<size_t>(nul - text.data);
    const char* crlf = static_cast<const char*>(memmem(text.data, span, "\r\n\r\n", 4));
    const char* lf = static_cast<const char*>(memmem(text.data, span, "\n\n", 2));
    size_t end = 0;
    if (crlf != nullptr) end = static_cast<size_t>(crlf - text.data) + 4;
    if (lf != nullptr && (end == 0 || static_cast<size_t>(lf - text.data) + 2 < end))
        end = static_cast<size_t>(lf - text.data) + 2;
    return static_cast<uint32_t>(end);
}

next_request wait_for_next_request(connection& conn, unsigned idle_seconds) {
    int64_t left = static_cast<int64_t>(idle_seconds) * 1000;
    int64_t deadline_ms = platform::monotonic_ms() + left;
    for (bool first = true;; first = false) {
        // The first wait is the whole idle limit; a wait that ends early
        // (a signal, a yield request another child took) waits what is left.
        if (!first) left = deadline_ms - platform::monotonic_ms();
        if (left <= 0) return next_request::idle_limit;
        struct pollfd entries[3] = {
            {conn.fd, POLLIN, 0}, {conn.server_end_fd, POLLIN, 0}, {conn.yield_fd, POLLIN, 0}};
        int ready = platform::poll(entries, 3, static_cast<int>(left));
        if (ready == 0) return next_request::idle_limit;
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return next_request::arrived;  // the read that follows tells
        }
        server_state seen = server_state_from(entries[1].revents);
        if (seen != server_state::running) {
            conn.server_seen = seen;
            return next_request::server_ended;
        }
        if (entries[0].revents != 0) return next_request::arrived;
        // Several idle children may see the byte; the one that reads it ends.
        if (entries[2].revents != 0) {
            char byte;
            ssize_t got = platform::read(conn.yield_fd, &byte, 1);
            if (got == 1) return next_request::yielded;
            if (got == 0) return next_request::server_ended;  // its server is gone
        }
    }
}

bool server_end_seen(connection& conn) {
    if (conn.server_end_fd < 0) return false;
    struct pollfd entry = {conn.server_end_fd, POLLIN, 0};
    if (platform::poll(&entry, 1, 0) <= 0) return false;
    server_state seen = server_state_from(entry.revents);
    if (seen == server_state::running) return false;
    conn.server_seen = seen;
    return true;
}

// The head is complete: notes where it ends.
static head_read_result head_completed(request_record& request) {
    request.head_length = head_end(request.head);
    return head_read_result::complete;
}

head_read_result read_request_head(connection& conn, unsigned timeout_seconds) {
    head_scan scan = {0, false};
    text_buffer& head = conn.request.head;
    if (head.length > 0) {
        if (head_scan_complete(scan, head)) return head_completed(conn.request);
        if (head.length >= request_head_limit) return head_read_result::too_large;
    }
    // One deadline for the whole head, not one per piece: a client that
    // trickles a byte now and then must not hold the child (and, under a
    // child cap, its slot) for ever. Settings keep timeout_seconds far
    // below what int milliseconds hold. The clock is read when a wait first
    // needs it: a head that came whole with its connection never reads it.
    head_deadline deadline = {timeout_seconds, -1};

    for (;;) {
        // Each piece is read straight into the head, into the room its block
        // has left, or into a grown block when there is none.
        uint32_t room = buffer_room(head);
        if (room == 0) room = read_piece_size;
        if (room > read_piece_size) room = read_piece_size;
        char* piece = buffer_reserve(head, room);
        ssize_t n = read_piece(conn, piece, room, deadline);
        if (n == -2) return head_read_result::timed_out;
        if (n == -3) return head_read_result::server_stopped;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return head_read_result::failed;
        }
        if (n == 0) return head_read_result::closed;
        buffer_commit(head, static_cast<uint32_t>(n));
        if (head_scan_complete(scan, head)) return head_completed(conn.request);
        if (head.length >= request_head_limit) return head_read_result::too_large;
    }
}

}  // namespace shelfd
