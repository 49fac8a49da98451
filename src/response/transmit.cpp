#include "response/transmit.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "core/server_end.h"
#include "platform/platform.h"

namespace shelfd {

// Pause before an interrupted or would-block read of a body is tried again.
constexpr int retry_pause_ms = 1000;

static void set_send_wait(int fd, int64_t wait_ms) {
    platform::set_timeout_option(fd, SO_SNDTIMEO, wait_ms);
}

transmission transmission_for(int socket_fd, const server_config& config) {
    transmission out;
    out.fd = socket_fd;
    out.wait_ms = send_wait_ms(config.timeout_seconds);
    out.through_window = config.copy_bodies;
    return out;
}

void set_connection_timeouts(int listen_fd, unsigned send_timeout_seconds) {
    // Accepted sockets start with the listener's options: one call here
    // spares every child its own.
    int64_t wait_ms = send_wait_ms(send_timeout_seconds);
    set_send_wait(listen_fd, wait_ms > 0 && wait_ms < blocking_send_wait_ms ? wait_ms : blocking_send_wait_ms);
    platform::set_timeout_option(listen_fd, SO_RCVTIMEO, close_wait_ms);
}

void clear_send_timeout(int socket_fd) {
    set_send_wait(socket_fd, 0);
}

stalled_send judge_stalled_send(int64_t taken_before, int64_t taken_now, int64_t quiet_ms,
                                int64_t timeout_ms) {
    if (taken_now < 0) return stalled_send::give_up;
    if (taken_now > taken_before) return stalled_send::retry;
    return quiet_ms >= timeout_ms ? stalled_send::give_up : stalled_send::retry;
}

// After a send waited out the send timeout: true to go on sending, false to
// give the answer up (marked in out.cut).
static bool keep_sending_after_wait(transmission& out) {
    // What the client took is what the kernel took from us less what its
    // send queue still holds (the queue holds what the client has not
    // acknowledged, sent or not).
    int64_t queued = platform::send_queue_bytes(out.fd);
    int64_t taken = queued < 0 ? -1 : out.handed - queued;
    int64_t now = platform::monotonic_ms();
    if (out.progress_ms < 0) out.progress_ms = now;
    stalled_send verdict = judge_stalled_send(out.taken_seen, taken, now - out.progress_ms,
                                              2 * out.wait_ms);
    if (taken > out.taken_seen) {
        out.taken_seen = taken;
        out.progress_ms = now;
    }
    if (verdict == stalled_send::give_up) out.cut = true;
    return verdict == stalled_send::retry;
}

// Starts the quiet clock with the answer's first send: nothing handed yet,
// so nothing taken.
static void note_send_start(transmission& out) {
    if (out.progress_ms < 0) out.progress_ms = platform::monotonic_ms();
}

// Waits at most one send wait (half the send timeout) for room in the
// socket, measured by this clock alone, then judges the client's progress
// when none came: true to go on sending, false to give the answer up.
static bool wait_to_send(transmission& out) {
    int wait_ms = static_cast<int>(out.wait_ms);
    struct pollfd entries[2] = {{out.fd, POLLOUT, 0}, {out.server_end_fd, POLLIN, 0}};
    int ready = platform::poll(entries, out.server_end_fd >= 0 ? 2 : 1, wait_ms > 0 ? wait_ms : -1);
    if (ready > 0) {
        switch (server_state_from(entries[1].revents)) {
        case server_state::stopped:
            out.server_seen = server_state::stopped;
            out.cut = true;
            return false;
        case server_state::card_gone:
            out.server_seen = server_state::card_gone;
            out.server_end_fd = -1;
            break;
        case server_state::running:
            break;
        }
    }
    // Room, or a failure the next send reports; an interrupted wait (or
    // one ended by the card's end) simply waits again.
    if (ready > 0 || (ready < 0 && errno == EINTR)) return true;
    if (ready < 0) return false;
    return keep_sending_after_wait(out);
}

// After a send to the client failed with error: true to try it again
// (interrupted, or waited out while the client kept taking bytes), false to
// give the answer up (the client went away or stopped reading).
static bool keep_sending_after(transmission& out, int error) {
    if (error == EINTR) return true;
    if (error == EAGAIN || error == EWOULDBLOCK) return keep_sending_after_wait(out);
    out.cut = true;
    return false;
}

bool send_all(transmission& out, const char* bytes, size_t count, int flags) {
    note_send_start(out);
    while (count > 0) {
        // Never blocks: waiting for room is wait_to_send's, whose clock sees
        // every wait.
        long n = platform::send(out.fd, bytes, count, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out.handed += n;
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_to_send(out)) return false;
            continue;
        }
        if (n == 0 || !keep_sending_after(out, errno)) return false;
    }
    return true;
}

static bool is_retryable(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

bool send_body_through_window(transmission& out, file_stream& stream, int64_t count) {
    // A scratch area, not state: each piece is written before the next read.
    static char piece[body_piece_size];
    while (count > 0) {
        int want = count < body_piece_size ? static_cast<int>(count) : body_piece_size;
        int n = stream_read(stream, piece, want);
        if (n < 0) {
            if (!is_retryable(errno)) return false;
            platform::pause_ms(retry_pause_ms);
            continue;
        }
        if (n == 0) return false;  // the file ended early
        if (!send_all(out, piece, static_cast<size_t>(n))) return false;  // the client sees the close
        count -= n;
    }
    return true;
}

// True for the failures by which sendfile says it cannot serve a descriptor
// at all (as opposed to a failure of this connection).
static bool sendfile_cannot_serve(int error) {
    // EINVAL: a descriptor it cannot map (not a regular file, or a file
    // system without the support); ESPIPE: one without offsets (a pipe);
    // ENOSYS, EOPNOTSUPP: a kernel or a socket without it.
    return error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP;
}

// The sendfile calls of send_body_through_kernel. waits_in_poll: the socket
// does not block, and a full socket is waited for in wait_to_send; set
// here once a blocking call waited out its send wait.
static body_outcome sendfile_pieces(transmission& out, int file_fd, int64_t start, int64_t count,
                                    bool& waits_in_poll) {
    int64_t at = start;
    bool nothing_sent = true;
    while (count > 0) {
        size_t piece = static_cast<uint64_t>(count) < sendfile_piece_size ? static_cast<size_t>(count)
                                                                          : sendfile_piece_size;
        long n = platform::sendfile(out.fd, file_fd, &at, piece);
        if (n > 0) {
            out.handed += n;
            count -= n;
            nothing_sent = false;
            // Short from a blocking call: it waited out its send wait (or
            // the file ended, which the next call tells). The rest waits in
            // poll, which watches the server's end too.
            if (!waits_in_poll && static_cast<size_t>(n) < piece) {
                if (!keep_sending_after_wait(out)) return body_outcome::ended;
                waits_in_poll = true;
                platform::set_nonblocking(out.fd, true);
            }
            continue;
        }
        if (n == 0) return body_outcome::ended;  // the file ended early: it shrank
        if (nothing_sent && sendfile_cannot_serve(errno)) return body_outcome::not_possible;
        bool would_block = errno == EAGAIN || errno == EWOULDBLOCK;
        bool go_on = waits_in_poll && would_block ? wait_to_send(out) : keep_sending_after(out, errno);
        if (!go_on) return body_outcome::ended;
        if (!waits_in_poll && would_block) {
            // A blocking call waited out its send wait without sending.
            waits_in_poll = true;
            platform::set_nonblocking(out.fd, true);
        }
    }
    return body_outcome::sent;
}

body_outcome send_body_through_kernel(transmission& out, int file_fd, int64_t start, int64_t count) {
    // A large body waits for room in the socket: its calls do not block but
    // wait in wait_to_send, whose clock sees each wait (a blocking sendfile
    // may wait several send timeouts in one call, and the client's silence
    // is then seen late). A small one fits the socket buffers of a client
    // that reads at all, and spares the two calls of the switch.
    bool waits_in_poll = count > cork_threshold;
    if (waits_in_poll) platform::set_nonblocking(out.fd, true);
    note_send_start(out);
    body_outcome outcome = sendfile_pieces(out, file_fd, start, count, waits_in_poll);
    // The close reads with the socket's receive timeout, which only a
    // blocking socket keeps.
    if (waits_in_poll) platform::set_nonblocking(out.fd, false);
    return outcome;
}

// Sends count bytes of the file from start on, choosing the way: the
// kernel's copy, or the read window where that cannot serve the file (or
// out.through_window asks for it). True when every byte went. more_follows:
// bytes follow the file's, so the socket is corked whatever the size.
static bool send_file_body(transmission& out, file_stream& stream, int64_t start, int64_t count, bool more_follows) {
    if (count > cork_threshold || more_follows) {
        // Only full segments go out until the close shuts the sending side,
        // which sends what is held back: no uncorking call is needed.
        platform::set_int_option(out.fd, IPPROTO_TCP, TCP_CORK, 1);
        out.corked = true;
    }
    if (!out.through_window) {
        body_outcome sent = send_body_through_kernel(out, stream.fd.get(), start, count);
        if (sent != body_outcome::not_possible) return sent == body_outcome::sent;
    }
    stream_seek(stream, start);
    return send_body_through_window(out, stream, count);
}

void transmit_answer(transmission& out, answer_record& answer) {
    bool body_follows =
        answer.body != body_source::none && (answer.body_length > 0 || answer.body_tail_length > 0);
    if (answer.leading.length > 0 &&
        !send_all(out, answer.leading.data, answer.leading.length, body_follows ? MSG_MORE : 0))
        return;
    if (!body_follows) return;
    if (answer.body == body_source::text) {
        send_all(out, answer.body_text, static_cast<size_t>(answer.body_length));
        return;
    }
    bool tail = answer.body_tail_length > 0;
    if (send_file_body(out, answer.file, answer.body_start, answer.body_length, tail) && tail)
        send_all(out, reinterpret_cast<const char*>(answer.body_tail), static_cast<size_t>(answer.body_tail_length));
}

bool finish_kept_answer(transmission& out) {
    if (out.cut) return false;
    if (out.corked) {
        platform::set_int_option(out.fd, IPPROTO_TCP, TCP_CORK, 0);
        out.corked = false;
    }
    return true;
}

void shut_down_and_drain(transmission& out) {
    // A client that stopped reading would not take the end either.
    if (out.cut) return;
    // With the sending side shut, the client sees the end of the answer even
    // when it waits for the close (an error page has no Content-Length).
    if (platform::shutdown(out.fd, SHUT_WR) != 0) return;
    // Static, not on the stack: a child whose client sends nothing more
    // never touches (and never faults in) these pages.
    static char sink[discard_piece_size];
    int64_t discarded = 0;
    int64_t deadline = platform::monotonic_ms() + close_wait_ms;
    for (;;) {
        // Waits at most the receive timeout (close_wait_ms): a client that
        // trickles bytes keeps a child at most twice that long.
        long n = platform::recv(out.fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client closed its side, the wait ran out, or the connection failed
        discarded += n;
        // The clock is read again only when bytes came: the usual close
        // (the client's end, at once) reads it once.
        if (discarded >= close_discard_limit || platform::monotonic_ms() >= deadline) return;
    }
}

}  // namespace shelfd
