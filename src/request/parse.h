// Parsing of the request head held in the request record: the request line,
// the few headers that matter, the method and the URL decoding. Works on the
// record alone, without a socket.
#pragma once

#include <cstdint>

#include "core/settings.h"
#include "request/connection.h"
#include "request/range.h"

namespace shelfd {

enum class parse_outcome {
    ok,           // the record is filled; routing comes next
    bad_request,  // 400 "Can't parse request."
    bad_method,   // 501 "That method is not implemented."
};

// Splits the request line, takes the Host, User-Agent, Range, If-None-Match,
// If-Modified-Since, If-Range, Origin and
// Access-Control-Request-Private-Network headers, settles the method and
// URL-decodes url_path, all in place in the head. The method is known as
// soon as the request line is, so that even a refused head to HEAD is
// answered without a body. OPTIONS is a method only while config allows
// cross-origin reading.
parse_outcome parse_request_head(request_record& request, const server_config& config);

// True when the client lets the connection carry a next request after this
// one: HTTP/1.1 without "Connection: close", or HTTP/1.0 with
// "Connection: keep-alive"; never after a body the server does not read.
bool request_allows_next(const request_record& request);

// Replaces each "%" followed by two hexadecimal digits with the byte they
// name, in place, left to right; everything else is kept.
void url_decode(char* text);

}  // namespace shelfd
