// Sending to the client and ending the connection.
//
// Every connection inherits two timeouts from the listening socket
// (set_connection_timeouts): a send waits at most timeout_seconds for room
// in the socket, so an answer ends only when the client has taken no byte
// for a whole timeout; and the close waits a short while for the client to
// close its side, reading and throwing away what it still sends, so that the
// kernel never answers unread bytes with a reset that would destroy the end
// of the answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request/connection.h"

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

// Gives the listening socket the timeouts its connections inherit: a send
// waits at most half the send timeout for room in the socket (0: without a
// limit), then the client's progress is checked. Sends that may wait long
// (the header block and pages, bodies above the cork threshold) do not
// block at all but wait in poll for exactly that long, so the check comes
// after every half timeout without room. A client that stopped is cut off
// once it has been seen taking nothing for a whole timeout: one to two
// timeouts after its last byte. A read waits at
// most close_wait_ms: only the close reads with a plain wait (the head is
// read after poll says bytes are there, and accept after select does), and
// one call a child spares that way.
void set_connection_timeouts(int listen_fd, unsigned send_timeout_seconds);
// The longest wait of one send for a send timeout of timeout_seconds.
int64_t send_wait_ms(unsigned timeout_seconds);
// Lifts the send timeout from one connection (the error state has none).
void clear_send_timeout(connection& conn);

enum class stalled_send { retry, give_up };
// Decides after a send waited out its time (it returned short, or with
// EAGAIN). taken_before: bytes the client was last seen to have taken
// (acknowledged); taken_now: what it has taken now, -1 when the system
// cannot tell; quiet_ms: how long ago it was last seen taking more. A
// client that took bytes since is reading, only slowly: sending goes on.
// One that took nothing for timeout_ms has stopped: the answer is given up.
stalled_send judge_stalled_send(int64_t taken_before, int64_t taken_now, int64_t quiet_ms,
                                int64_t timeout_ms);

// Starts the quiet clock with the answer's first send.
void note_send_start(connection& conn);
// Waits at most one send wait (half the send timeout) for room in the
// socket, measured by this clock alone, then judges the client's progress
// when none came: true to go on sending, false to give the answer up.
bool wait_to_send(connection& conn);
// Notes n bytes handed to the kernel for the client.
inline void note_handed(connection& conn, int64_t n) {
    conn.sending.handed += n;
}
// After a send waited out the send timeout: true to go on sending, false to
// give the answer up (marked in conn.sending.cut).
bool keep_sending_after_wait(connection& conn);
// After a send to the client failed with error: true to try it again
// (interrupted, or waited out while the client kept taking bytes), false to
// give the answer up (the client went away or stopped reading).
bool keep_sending_after(connection& conn, int error);

// Sends all count bytes (flags as for send, e.g. MSG_MORE when more bytes
// follow at once); false when the answer has to end before.
bool send_all(connection& conn, const char* bytes, size_t count, int flags = 0);
// send_all of the answer built so far (the header block, and an error
// page's body); MSG_MORE in flags when a body follows at once. The answer
// stays built.
bool send_answer(connection& conn, int flags = 0);

// Ends the connection without losing a byte of the answer: shuts the sending
// side (what is queued goes out, then the end), then reads and throws away
// what the client still sends until it closes, close_wait_ms pass or
// close_discard_limit bytes came. Each read waits as long as the socket's
// receive timeout allows (close_wait_ms on every accepted connection; a
// socket without one waits for the client). An answer that was given up is
// not waited for. The descriptor itself closes with the child.
void close_connection(connection& conn);

}  // namespace shelfd
