// Reading the request head from the connection into the request record.
#pragma once

#include <cstdint>

#include "core/text_buffer.h"
#include "request/connection.h"

namespace shelfd {

// Bytes of one read from the client.
constexpr uint32_t read_piece_size = 10000;
// A head that reaches this size without its end is refused (400), whatever
// part of it arrived. Real heads are a few KiB; the bound keeps a child's
// memory and the 32-bit buffer sizes far from their limits.
constexpr uint32_t request_head_limit = 1u << 20;

// Progress of the search for the blank line that ends the head, so that each
// piece is searched once while the result stays that of searching the whole
// text from its first byte as a NUL-terminated text.
struct head_scan {
    uint32_t searched;  // bytes before this offset hold no terminator start
    bool hidden;        // a NUL byte was seen: nothing after it can count
};

// True on the call in which "\r\n\r\n" or "\n\n" first occurs in the text
// before its first NUL (the reader stops there; later calls search nothing old).
bool head_scan_complete(head_scan& scan, const text_buffer& text);

enum class head_read_result {
    complete,   // the blank line that ends the head arrived
    closed,     // the client closed its side before the end of the head
    failed,     // a read failed before the end of the head
    too_large,  // request_head_limit bytes came without the end of the head
    timed_out,  // timeout_seconds passed before the head was complete
    server_stopped,  // the server was stopped (or died) while the head was awaited
};

// Bytes of text up to and including the first blank line ("\r\n\r\n" or
// "\n\n") before its first NUL; 0 when there is none.
uint32_t head_end(const text_buffer& text);

// Reads pieces from conn.fd and appends them to the request head until it is
// complete or the input ends; bytes already in the head (sent after the
// previous request on a kept connection) count first, and a head they
// complete is read without a call. On complete, request.head_length says
// where the head ends. The whole head must arrive within timeout_seconds of
// the call (the child starts with the connection); 0 waits without a limit.
head_read_result read_request_head(connection& conn, unsigned timeout_seconds);

enum class next_request {
    arrived,       // bytes (or the client's close) are there to read
    idle_limit,    // none came within the idle limit
    server_ended,  // the server ended (the card changed, or it was stopped)
    yielded,       // this child took the server's request to give its slot up
};
// On a kept connection after an answer: waits at most idle_seconds for the
// first byte of the next request, watching the server's life pipe (a server
// that ends, whichever way, ends the wait at once) and the yield pipe.
next_request wait_for_next_request(connection& conn, unsigned idle_seconds);
// On a kept connection whose next head came with the last one (pipelined):
// looks once, without waiting, whether the server has ended, which no wait
// has watched since. True when it has (noted in conn.server_seen).
bool server_end_seen(connection& conn);

}  // namespace shelfd
