// The connection record: the one request a connection child handles, as read
// and parsed. The child creates it and passes it by reference to reading and
// parsing; routing and the answer builders read its request (what routing
// finds is its own record, route_decision; the answer's is answer_record).
#pragma once

#include <cstdint>

#include "content/accept_encoding.h"
#include "core/server_end.h"
#include "core/text_buffer.h"
#include "request/range.h"

namespace shelfd {

// OPTIONS is a method only while cross-origin reading is on (a preflight).
enum class http_method { none, get, head, post, options };

// The protocol word of the request line: only these two may keep a
// connection open.
enum class http_version { other, v1_0, v1_1 };

// The request as read and parsed. The pointers point into head, which the
// parser cuts into lines in place.
struct request_record {
    text_buffer head;                // raw head bytes
    uint32_t line_pos = 0;           // first byte take_line has not consumed
    http_method method = http_method::none;
    char* url_path = nullptr;        // decoded request target, without query
    const char* query = "";          // text after the first '?', or ""
    const char* user_agent = "";     // User-Agent value, or ""
    const char* accept = nullptr;    // the first Accept value, or null
    byte_range range;                // the Range header as parsed
    // Values of the conditional headers, or null when absent.
    const char* if_none_match = nullptr;  // several lines: joined into tag_lists
    text_buffer tag_lists;  // the If-None-Match values of several lines as one list
    const char* if_modified_since = nullptr;
    const char* if_range = nullptr;
    coding_weights accept_encoding;  // what the Accept-Encoding lines allow
    // The Origin header's value without surrounding blanks, or null.
    const char* origin = nullptr;
    // A preflight's "Access-Control-Request-Private-Network: true".
    bool asks_private_network = false;
    // Bytes of the head up to and including the blank line that ends it, as
    // read (before parsing cuts it into lines); what follows in head is the
    // start of what the client sent next. 0 until the head is complete.
    uint32_t head_length = 0;
    http_version version = http_version::other;
    bool connection_close = false;       // a Connection line names "close"
    bool connection_keep_alive = false;  // a Connection line names "keep-alive"
    // A body follows the head (a Content-Length other than 0, or any
    // Transfer-Encoding): it is never read.
    bool has_body = false;
};

struct connection {
    int fd = -1;             // the accepted socket; the child's to use, the accept loop's to close
    // The read end of the server's life pipe (core/server_end.h), watched
    // by every wait for the client; -1 once the card is gone (the pipe then
    // stays readable) or when there is none.
    int server_end_fd = -1;
    server_state server_seen = server_state::running;  // what the waits saw of the server
    // Under a child cap: a byte to read here asks a kept connection that
    // waits for its next request to end (a client waits for its slot); -1: none.
    int yield_fd = -1;
    request_record request;

    connection() = default;
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
};

// Next line of the head, NUL-terminated in place without its CR, LF or
// CR LF; "" for an empty line; null when no complete line is left.
char* take_line(request_record& request);

}  // namespace shelfd
