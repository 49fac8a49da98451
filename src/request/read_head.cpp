#include "request/read_head.h"

#include <cerrno>
#include <cstring>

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

// Waits until fd is readable or the deadline (monotonic milliseconds) has
// passed; false on the timeout. deadline_ms < 0 waits without a limit.
static bool wait_readable(int fd, int64_t deadline_ms) {
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - platform::monotonic_ms();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(left);
        }
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = platform::poll(&entry, 1, wait_ms);
        if (ready > 0) return true;  // readable, closed or failed: read tells which
        if (ready == 0) return false;
        if (errno != EINTR && errno != EAGAIN) return true;
    }
}

// Reads one piece: at once when bytes have arrived (the usual case, the
// head comes with the connection), else after waiting for them. -2 when the
// wait timed out; otherwise what read returned.
static ssize_t read_piece(int fd, char* piece, size_t size, int64_t deadline_ms) {
    ssize_t n = platform::recv(fd, piece, size, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)) return n;
    if (!wait_readable(fd, deadline_ms)) return -2;
    return platform::read(fd, piece, size);
}

head_read_result read_request_head(connection& conn, unsigned timeout_seconds) {
    // A scratch area, not state: each piece is copied into the head at once.
    static char piece[read_piece_size];
    head_scan scan = {0, false};
    text_buffer& head = conn.request.head;
    // One deadline for the whole head, not one per piece: a client that
    // trickles a byte now and then must not hold the child (and, under a
    // child cap, its slot) for ever. Settings keep timeout_seconds far
    // below what int milliseconds hold.
    int64_t deadline_ms = timeout_seconds > 0 ? platform::monotonic_ms() + static_cast<int64_t>(timeout_seconds) * 1000 : -1;

    for (;;) {
        ssize_t n = read_piece(conn.fd, piece, sizeof piece, deadline_ms);
        if (n == -2) return head_read_result::timed_out;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return head_read_result::failed;
        }
        if (n == 0) return head_read_result::closed;
        buffer_append(head, piece, static_cast<uint32_t>(n));
        if (head_scan_complete(scan, head)) return head_read_result::complete;
        if (head.length >= request_head_limit) return head_read_result::too_large;
    }
}

}  // namespace shelfd
