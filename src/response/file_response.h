// The successful answers: a file (whole or one byte range), the error text
// standing in for a file, and a short plain text.
#pragma once

#include <cstdint>

#include "file/file_stream.h"
#include "request/connection.h"

namespace shelfd {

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

// What a request's byte range comes to against the size of what is served.
enum class range_answer {
    whole,          // no range: 200 with every byte
    part,           // 206 with the bytes [start, start + length)
    unsatisfiable,  // 416: no byte of the range lies in the file
};
// Places the request's range in a representation of size bytes, in place:
// start and length of the bytes to send. The one place ranges are settled,
// once the size of what is sent is known. A suffix range is the last bytes
// (the whole file when it asks for more); an open range, or one whose last
// byte comes before its first, runs to the end; a range reaching past the
// end is cut there. A range that starts at or past the end, and any range
// of an empty file, is unsatisfiable (RFC 9110 section 14.1.2). Never
// overflows.
range_answer resolve_range(byte_range& range, int64_t size);

// Answers with the file named by request.file_name: 200, or 206 when the
// request had a Range header (and its If-Range, if any, holds), or 304 when
// a conditional GET or HEAD finds the client's copy current. Size,
// validators and range come from the opened descriptor, whose fstat
// replaces target. File answers carry Accept-Ranges and the entity tag.
// Ends the process through fail_request: 403 when the name cannot be opened
// or is no regular file, 416 when the range lies past the end. HEAD stops
// after the header block.
void serve_file(connection& conn);
// Answers a file request in the error state: the error text stands in for
// the file's bytes, typed by the name asked for, with the header block of a
// file answer; a range gets exactly its part of the text (416 past its
// end), and a range under If-Range the whole text (it has no validator).
void serve_error_text(connection& conn, const char* text);
// Answers 200 with text as a text/plain body.
void serve_text(connection& conn, const char* text);
// Copies up to count bytes from the stream's position to the client in
// pieces of body_piece_size through the read window; a failed send ends the
// body silently. The way for every file that sendfile cannot serve.
void send_body(connection& conn, file_stream& stream, int64_t count);

enum class body_outcome {
    sent,          // all of it
    ended,         // the client went away or stopped reading, or the file shrank
    not_possible,  // sendfile cannot serve this file; nothing was sent
};
// Sends count bytes of the file file_fd from offset start on with the
// kernel's file-to-socket copy, in pieces of sendfile_piece_size. Never
// touches the descriptor's own offset.
body_outcome send_body_zero_copy(connection& conn, int file_fd, int64_t start, int64_t count);
// True for the failures by which sendfile says it cannot serve a descriptor
// at all (as opposed to a failure of this connection).
bool sendfile_cannot_serve(int error);

}  // namespace shelfd
