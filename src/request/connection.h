// The connection record: everything that belongs to the one request a
// connection child handles. The child creates it and passes it by reference
// down the whole path: read the head, parse, check the path, route, answer.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "core/limits.h"
#include "core/text_buffer.h"
#include "file/file_stream.h"

namespace shelfd {

enum class http_method { none, get, head, post };

// The byte range a Range header asked for.
struct byte_range {
    bool present = false;  // a Range header was seen
    bool open = false;     // "first-" with no last byte: to the end of the file
    int64_t start = 0;     // first byte
    int64_t length = -1;   // bytes of the range; -1: to the end
    int64_t suffix = 0;    // "bytes=-N": the last N bytes (N >= 1); 0: no suffix range
};

// The request as read and parsed. The pointers point into head, which the
// parser cuts into lines in place.
struct request_record {
    text_buffer head;                // raw head bytes
    uint32_t line_pos = 0;           // first byte take_line has not consumed
    http_method method = http_method::none;
    char* url_path = nullptr;        // decoded request target, without query
    const char* query = "";          // text after the first '?', or ""
    const char* user_agent = "";     // User-Agent value, or ""
    byte_range range;
    // Values of the conditional headers, or null when absent.
    const char* if_none_match = nullptr;  // several lines: joined into tag_lists
    text_buffer tag_lists;  // the If-None-Match values of several lines as one list
    const char* if_modified_since = nullptr;
    const char* if_range = nullptr;
    char* file_name = nullptr;       // target path relative to the data directory
    char* trailing_path = nullptr;   // part cut off while looking for the target
};

// The answer being built: the header block (and an error page's body).
struct answer_record {
    int status = 0;             // status code of the latest header block
    int64_t body_length = -1;   // Content-Length announced; -1: none
    text_buffer text;
};

// How the answer is going out: what tells a slow client from one that stopped.
struct send_state {
    int64_t handed = 0;       // bytes the kernel took from this child for the client
    int64_t taken_seen = 0;   // of those, bytes the client was last seen to have taken
    int64_t progress_ms = -1; // monotonic time it was last seen taking more; -1: before the first send
    bool cut = false;         // the answer was given up: the client went away or stopped
};

struct connection {
    int fd = -1;             // the accepted socket; the child's to use, the accept loop's to close
    request_record request;
    struct stat target = {};  // stat record of the resolved target
    answer_record answer;
    file_stream body;        // the file a file answer sends; closes with the record
    send_state sending;
    // Names routing builds from the request: an index file inside a
    // directory, and the Location line of a redirect. Left uninitialised:
    // a request that needs neither never touches their pages.
    char index_name[joined_name_size];
    char location_line[header_line_size];

    connection() = default;
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
};

// Appends bytes to the answer being built.
void answer_append(connection& conn, const void* bytes, uint32_t count);
// Next line of the head, NUL-terminated in place without its CR, LF or
// CR LF; "" for an empty line; null when no complete line is left.
char* take_line(request_record& request);

}  // namespace shelfd
