// The answer record: what a connection child decided to send and how it
// ends. The builders (answer_file, answer_error_text, answer_text,
// answer_preflight, answer_error) fill it and return; only the child's
// entry point sends it (transmit_answer), closes the connection and exits.
#pragma once

#include <cstdint>

#include "core/text_buffer.h"
#include "file/file_stream.h"

namespace shelfd {

// Where the body that follows the leading bytes comes from.
enum class body_source {
    none,  // the leading bytes are the whole answer (an error page is among them)
    text,  // body_length bytes at body_text
    file,  // body_length bytes of file from offset body_start on
};

// The cross-origin lines an answer carries, granted once the request is
// routed (grant_cross_origin).
struct cross_origin_grant {
    bool vary = false;                   // "Vary: Origin": the answer depends on the Origin
    const char* allow_origin = nullptr;  // Access-Control-Allow-Origin value; null: no such lines
    bool private_network = false;        // a preflight asked for the private network
};

// Whether the connection carries a next request after this answer, and
// what the answer's last header line says of it.
enum class connection_reuse {
    close,       // "Connection: close", and the connection ends (every answer without keep-alive)
    keep,        // no Connection line: HTTP/1.1 keeps the connection
    keep_alive,  // "Connection: keep-alive": an HTTP/1.0 client asked for it
};

// Most bytes that follow a file body.
constexpr int body_tail_max = 16;

struct answer_record {
    // The bytes sent first: the header block, then whatever a builder put
    // after it (an error page, the head of a gzip member); empty: no answer.
    text_buffer leading;
    body_source body = body_source::none;
    const char* body_text = nullptr;     // body_source::text: the first byte to send
    file_stream file;                    // body_source::file: the file; closes with the record
    int64_t body_start = 0;              // body_source::file: offset of the first byte to send
    int64_t body_length = 0;             // bytes of the body; nothing follows the leading bytes when <= 0
    // Bytes sent after a file body that went out whole (the trailer of a
    // framing such as a gzip member's).
    unsigned char body_tail[body_tail_max] = {};
    int body_tail_length = 0;
    // The child's exit status once the answer is sent: 1 after an error
    // answer, or none to a request without the access prefix; else 0.
    int exit_status = 0;
    cross_origin_grant cross_origin;
    // Set before the answer is built to what the request and the child
    // allow; the header block falls back to close for an answer that may
    // not keep the connection (an error, one without an exact length).
    connection_reuse reuse = connection_reuse::close;

    answer_record() = default;
    ~answer_record();
    answer_record(const answer_record&) = delete;
    answer_record& operator=(const answer_record&) = delete;
};

// Appends bytes to the leading bytes being built: the header block, or what
// follows it.
void answer_append(answer_record& answer, const void* bytes, uint32_t count);

}  // namespace shelfd
