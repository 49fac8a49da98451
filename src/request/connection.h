// The connection record: the one request a connection child handles, as read,
// parsed and routed. The child creates it and passes it by reference down the
// whole path: read the head, parse, check the path, route, and to the step
// that builds the answer (whose own record, answer_record, is response/'s).
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "core/limits.h"
#include "content/accept_encoding.h"
#include "core/text_buffer.h"
#include "request/range.h"

namespace shelfd {

// OPTIONS is a method only while cross-origin reading is on (a preflight).
enum class http_method { none, get, head, post, options };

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
    // The request carried the access prefix or took the login route: only
    // such answers may carry cross-origin lines.
    bool gate_passed = false;
    char* file_name = nullptr;       // target path relative to the data directory
    char* trailing_path = nullptr;   // part cut off while looking for the target
};

struct connection {
    int fd = -1;             // the accepted socket; the child's to use, the accept loop's to close
    request_record request;
    // Stat of the target: the fstat of the file routing opened, else the
    // stat of what the lookup found (a directory); zero when nothing was.
    struct stat target_stat = {};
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

// Next line of the head, NUL-terminated in place without its CR, LF or
// CR LF; "" for an empty line; null when no complete line is left.
char* take_line(request_record& request);

}  // namespace shelfd
