// The state of the one request a connection child handles: raw request bytes,
// the pieces cut out of them in place, the target and the response being built.
#pragma once

#include <cstdint>
#include <sys/stat.h>

// Growable byte buffer, always NUL-terminated after an append.
// capacity 0 means no block: the next append starts a fresh one.
struct text_buffer {
    char* data;
    uint32_t capacity;
    uint32_t length;
};

// Bytes of slack added whenever a buffer grows (no doubling).
constexpr uint32_t buffer_slack = 500;

constexpr int METHOD_GET = 1;
constexpr int METHOD_HEAD = 2;
constexpr int METHOD_POST = 3;

struct request_record {
    text_buffer request_text;   // raw head bytes, cut into lines in place
    uint32_t line_pos;          // first byte take_line has not consumed
    int method;                 // 0 until parsed, then METHOD_*
    char* url_path;             // decoded request target, without query
    const char* query;          // text after the first '?', or ""
    const char* user_agent;     // User-Agent value, or ""
    int64_t range_start;        // first byte of the requested range
    int64_t range_length;       // bytes of the range; -1: to the end
    int has_range;              // 1 once a Range header was seen
    char* file_name;            // target path relative to data_dir
    char* trailing_path;        // part cut off while looking for the target
    int status;                 // status code of the latest header block
    text_buffer response_text;  // header block (and error page body)
    int64_t body_length;        // Content-Length announced; -1: none
};

// The request of this child process.
extern request_record req;
// The accepted connection: set by the accept loop before the fork.
extern int client_fd;
// Stat record of the resolved target; all zero in a fresh child.
extern struct stat sb;

// Sets the starting values of a request (does not touch has_range or
// response_text, which a fresh child has zero).
void reset_request_record();

// Appends count bytes to buffer and NUL-terminates it. Grows the block to
// length + count + 500 when the bytes and the NUL would not fit. Ends the
// process with the out-of-memory line if the block cannot be had or its size
// would not fit in 32 bits.
void buffer_append(text_buffer* buffer, const void* bytes, uint32_t count);
// buffer_append on req.response_text.
void response_append(const void* bytes, uint32_t count);
// One write of response_text to client_fd; the result is not examined.
void flush_response();
// Next line of request_text, NUL-terminated in place without its CR, LF or
// CR LF; "" for an empty line; null when no complete line is left.
char* take_line();

// Writes "shelfd: out of memory" to stderr and exits with status 1.
[[noreturn]] void out_of_memory();
