// The two successful answers: a file (whole or one byte range) and a short
// plain text.
#pragma once

#include <cstdint>

#include "file/file_stream.h"

// Bytes read and written per pass of a body copy.
constexpr int body_piece_size = 30000;

// Fits a requested range to a file of size bytes: a negative length means to
// the end; a range reaching past the end is cut there. A start beyond the end
// gives a negative length (the caller then sends no body). Never overflows.
int64_t fit_range_length(int64_t start, int64_t length, int64_t size);

// Answers with the file named by req.file_name, described by sb: 200, or 206
// when the request had a Range header. Ends the process through fail_request
// (403) when the file cannot be opened. HEAD stops after the header block.
void serve_file();
// Answers 200 with text as a text/plain body.
void serve_text(const char* text);
// Copies up to count bytes from the stream's position to client_fd in pieces
// of body_piece_size; a failed or short write ends the body silently.
void send_body(file_stream* stream, int64_t count);
