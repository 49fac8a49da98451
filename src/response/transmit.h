// Putting an answer on the client socket and ending the connection: the
// header block, the body (a text, or a file through the kernel's
// file-to-socket copy with the read window as its fallback), the progress
// judgement that tells a slow client from one that stopped, and the close.
// The timing model (half-timeout waits, a client cut off after a whole
// timeout without progress, the close that drains) is the README's
// "Timeouts".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/server_end.h"
#include "core/settings.h"
#include "file/file_stream.h"
#include "response/answer.h"

namespace shelfd {

// Time a closing child waits for the client to close its side: enough for a
// client on the same device to take the rest of an answer and close, short
// enough that a client which keeps its side open does not keep a child.
constexpr int close_wait_ms = 2000;
// Bytes a closing child reads and throws away at most: the rest of a request
// body that the server did not read (an upload of a few MiB, a head over the
// size bound) passes; a client that sends more is sending for its own sake.
constexpr int64_t close_discard_limit = 8 << 20;
// Bytes of one read while throwing away.
constexpr size_t discard_piece_size = 16384;
// Bytes read and written per pass of a body copy through the read window.
constexpr int body_piece_size = 30000;
// Bytes handed to the kernel per sendfile call: the socket takes what fits
// and the call waits for room, so larger calls gain nothing and smaller
// ones cost calls (2 MiB measured as fast as one call for the whole file).
constexpr size_t sendfile_piece_size = 2u << 20;
// Bodies above this size are sent corked (only full segments): they wait
// for room in the socket, and at each wait an uncorked socket pushes a
// part-filled segment, which cost a third of the rate of a large file.
// Smaller bodies go out in one call, after the header block held back with
// MSG_MORE.
constexpr int64_t cork_threshold = 128 * 1024;

// The longest wait of one send for a send timeout of timeout_seconds.
constexpr int64_t send_wait_ms(unsigned timeout_seconds) {
    return static_cast<int64_t>(timeout_seconds) * 1000 / 2;
}

// One answer going out on the client socket: how it is sent, and what tells
// a slow client from one that stopped.
struct transmission {
    int fd = -1;                       // the client socket
    // The read end of the server's life pipe (core/server_end.h), watched
    // by every wait for room: a stopped server gives the answer up, a card
    // gone lets it finish (and the pipe is no longer watched: -1).
    int server_end_fd = -1;
    server_state server_seen = server_state::running;  // what the waits saw of the server
    // The longest wait of one send for room in the socket (half the send
    // timeout; 0: no limit); a client that took nothing for two of them has
    // stopped.
    int64_t wait_ms = send_wait_ms(default_timeout_seconds);
    // Every file body goes through the read window (the copy_bodies setting).
    bool through_window = false;
    int64_t handed = 0;        // bytes the kernel took from this child for the client
    int64_t taken_seen = 0;    // of those, bytes the client was last seen to have taken
    int64_t progress_ms = -1;  // monotonic time it was last seen taking more; -1: before the first send
    bool cut = false;          // the answer was given up: the client went away or stopped
    bool corked = false;       // the socket holds back part-filled segments (TCP_CORK)
};

// Longest wait of a blocking send (a small body's sendfile) before the
// answer goes on in the waits that watch the server's life pipe: a stopped
// server is seen that soon even by a child whose client stopped reading.
constexpr int64_t blocking_send_wait_ms = 1000;

// The transmission of an answer on socket_fd as config says: its send
// timeout and whether bodies go through the read window.
transmission transmission_for(int socket_fd, const server_config& config);

// Gives the listening socket the timeouts its connections inherit, so a
// child spares the calls: a blocking send waits at most
// blocking_send_wait_ms (or half send_timeout_seconds, when shorter) for
// room, a read at most close_wait_ms (only the close reads with a plain
// wait).
void set_connection_timeouts(int listen_fd, unsigned send_timeout_seconds);
// Lifts the send timeout from one connection (the error state has none).
void clear_send_timeout(int socket_fd);

enum class stalled_send { retry, give_up };
// Decides after a send waited out its time (it returned short, or with
// EAGAIN). taken_before: bytes the client was last seen to have taken
// (acknowledged); taken_now: what it has taken now, -1 when the system
// cannot tell; quiet_ms: how long ago it was last seen taking more. A
// client that took bytes since is reading, only slowly: sending goes on.
// One that took nothing for timeout_ms has stopped: the answer is given up.
stalled_send judge_stalled_send(int64_t taken_before, int64_t taken_now, int64_t quiet_ms,
                                int64_t timeout_ms);

// Sends all count bytes (flags as for send, e.g. MSG_MORE when more bytes
// follow at once); false when the answer has to end before (marked in
// out.cut).
bool send_all(transmission& out, const char* bytes, size_t count, int flags = 0);

// A file body is sent one of two ways, chosen by transmit_answer's
// send_file_body: through the kernel's file-to-socket copy, or through the
// read window where that cannot serve the file (or out.through_window asks
// for it).

// The read window's way: copies up to count bytes from the stream's
// position to the client in pieces of body_piece_size; a failed send ends
// the body silently. True when every byte went.
bool send_body_through_window(transmission& out, file_stream& stream, int64_t count);

enum class body_outcome {
    sent,          // all of it
    ended,         // the client went away or stopped reading, or the file shrank
    not_possible,  // sendfile cannot serve this file; nothing was sent
};
// The kernel's way: sends count bytes of the file file_fd from offset start
// on with the file-to-socket copy (sendfile), in pieces of
// sendfile_piece_size. Never touches the descriptor's own offset.
body_outcome send_body_through_kernel(transmission& out, int file_fd, int64_t start, int64_t count);

// Sends the answer: its block (held back with MSG_MORE when a body follows
// at once), then its body, if any. Sends nothing for no answer. Stops at the
// first failure; the close then tells the client.
void transmit_answer(transmission& out, answer_record& answer);

// After an answer on a connection that carries a next request: sends what
// the socket still holds back (uncorks it; one call, only after a corked
// answer). False when the answer was given up: the connection must end.
bool finish_kept_answer(transmission& out);

// Ends the answer without losing a byte of it: shuts the sending side (what
// is queued goes out, then the end), then reads and throws away what the
// client still sends until it closes, close_wait_ms pass or
// close_discard_limit bytes came. Each read waits as long as the socket's
// receive timeout allows (close_wait_ms on every accepted connection; a
// socket without one waits for the client). An answer that was given up is
// not waited for. Closes nothing: the descriptor closes with the child.
void shut_down_and_drain(transmission& out);

}  // namespace shelfd
