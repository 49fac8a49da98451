#include "response/transmit.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/settings.h"
#include "platform/platform.h"

namespace shelfd {

static int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

static void set_send_wait(int fd, int64_t wait_ms) {
    struct timeval limit = {};
    limit.tv_sec = static_cast<time_t>(wait_ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>(wait_ms % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int64_t send_wait_ms(unsigned timeout_seconds) {
    return static_cast<int64_t>(timeout_seconds) * 1000 / 2;
}

void set_connection_timeouts(int listen_fd, unsigned send_timeout_seconds) {
    // Accepted sockets start with the listener's options: one call here
    // spares every child its own.
    set_send_wait(listen_fd, send_wait_ms(send_timeout_seconds));
    struct timeval close_wait = {};
    close_wait.tv_sec = close_wait_ms / 1000;
    close_wait.tv_usec = close_wait_ms % 1000 * 1000;
    setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &close_wait, sizeof close_wait);
}

void clear_send_timeout(connection& conn) {
    set_send_wait(conn.fd, 0);
}

stalled_send judge_stalled_send(int64_t taken_before, int64_t taken_now, int64_t quiet_ms,
                                int64_t timeout_ms) {
    if (taken_now < 0) return stalled_send::give_up;
    if (taken_now > taken_before) return stalled_send::retry;
    return quiet_ms >= timeout_ms ? stalled_send::give_up : stalled_send::retry;
}

// Bytes the client has taken: what the kernel took from us less what its
// send queue still holds (the queue holds what the client has not
// acknowledged, sent or not); -1 when the system cannot tell.
static int64_t taken_by_client(connection& conn) {
    int64_t queued = platform_send_queue_bytes(conn.fd);
    return queued < 0 ? -1 : conn.sending.handed - queued;
}

void note_send_start(connection& conn) {
    // Nothing handed yet, so nothing taken: the quiet clock starts here.
    if (conn.sending.progress_ms < 0) conn.sending.progress_ms = monotonic_ms();
}

bool wait_to_send(connection& conn) {
    int wait_ms = static_cast<int>(send_wait_ms(timeout_seconds));
    struct pollfd entry = {conn.fd, POLLOUT, 0};
    int ready = poll(&entry, 1, wait_ms > 0 ? wait_ms : -1);
    // Room, or a failure the next send reports; an interrupted wait simply
    // waits again.
    if (ready > 0 || (ready < 0 && errno == EINTR)) return true;
    if (ready < 0) return false;
    return keep_sending_after_wait(conn);
}

bool keep_sending_after_wait(connection& conn) {
    send_state& sending = conn.sending;
    int64_t taken = taken_by_client(conn);
    int64_t now = monotonic_ms();
    if (sending.progress_ms < 0) sending.progress_ms = now;
    stalled_send verdict = judge_stalled_send(sending.taken_seen, taken, now - sending.progress_ms,
                                              2 * send_wait_ms(timeout_seconds));
    if (taken > sending.taken_seen) {
        sending.taken_seen = taken;
        sending.progress_ms = now;
    }
    if (verdict == stalled_send::give_up) sending.cut = true;
    return verdict == stalled_send::retry;
}

bool keep_sending_after(connection& conn, int error) {
    if (error == EINTR) return true;
    if (error == EAGAIN || error == EWOULDBLOCK) return keep_sending_after_wait(conn);
    conn.sending.cut = true;
    return false;
}

bool send_all(connection& conn, const char* bytes, size_t count, int flags) {
    note_send_start(conn);
    while (count > 0) {
        // Never blocks: waiting for room is wait_to_send's, whose clock
        // sees every wait.
        ssize_t n = send(conn.fd, bytes, count, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            note_handed(conn, n);
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_to_send(conn)) return false;
            continue;
        }
        if (n == 0 || !keep_sending_after(conn, errno)) return false;
    }
    return true;
}

bool send_answer(connection& conn, int flags) {
    return send_all(conn, conn.answer.text.data, conn.answer.text.length, flags);
}

void close_connection(connection& conn) {
    // A client that stopped reading would not take the end either.
    if (conn.sending.cut) return;
    // With the sending side shut, the client sees the end of the answer even
    // when it waits for the close (an error page has no Content-Length).
    if (shutdown(conn.fd, SHUT_WR) != 0) return;
    // Static, not on the stack: a child whose client sends nothing more
    // never touches (and never faults in) these pages.
    static char sink[discard_piece_size];
    int64_t discarded = 0;
    int64_t deadline = monotonic_ms() + close_wait_ms;
    while (discarded < close_discard_limit && monotonic_ms() < deadline) {
        // Waits at most the receive timeout (close_wait_ms): a client that
        // trickles bytes keeps a child at most twice that long.
        ssize_t n = recv(conn.fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client closed its side, the wait ran out, or the connection failed
        discarded += n;
    }
}

}  // namespace shelfd
