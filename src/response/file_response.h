// The successful answers: a file (whole or one byte range), the error text
// standing in for a file, and a short plain text.
#pragma once

#include <cstdint>

#include "file/file_stream.h"
#include "request/connection.h"

namespace shelfd {

// Bytes read and written per pass of a body copy.
constexpr int body_piece_size = 30000;

// Fits a requested range to a file of size bytes: a negative length means to
// the end; a range reaching past the end is cut there. A start beyond the end
// gives a negative length (the caller then sends no body). Never overflows.
int64_t fit_range_length(int64_t start, int64_t length, int64_t size);

// Answers with the file named by request.file_name, described by target:
// 200, or 206 when the request had a Range header. Ends the process through
// fail_request (403) when the file cannot be opened. HEAD stops after the
// header block.
void serve_file(connection& conn);
// Answers a file request in the error state: the error text is the body,
// typed by the name asked for, with the header block of a file answer.
void serve_error_text(connection& conn, const char* text);
// Answers 200 with text as a text/plain body.
void serve_text(connection& conn, const char* text);
// Copies up to count bytes from the stream's position to the client in
// pieces of body_piece_size; a failed or short write ends the body silently.
void send_body(connection& conn, file_stream& stream, int64_t count);

}  // namespace shelfd
