// The successful answers: a file (whole or one byte range), the error text
// standing in for a file, and a short plain text. Each decides what to send
// and builds it in the answer record; none sends.
#pragma once

#include <cstdint>

#include "request/connection.h"
#include "response/answer.h"

namespace shelfd {

// The type of a text answer (the access prefix, a refused login's text),
// with the charset in place of the "%s".
constexpr const char* text_answer_type = "text/plain; charset=%s";

// Fits a requested range to a file of size bytes: a negative length means to
// the end; a range reaching past the end is cut there. A start beyond the end
// gives a negative length (the caller then sends no body). Never overflows.
int64_t fit_range_length(int64_t start, int64_t length, int64_t size);

// Places the open range ("first-": to the end) and the suffix range ("-N":
// the last N bytes) of what a request asked for in something of size bytes.
void settle_range(byte_range& range, int64_t size);

// Answers with the file named by request.file_name, described by target:
// 200, or 206 when the request had a Range header (and its If-Range, if any,
// holds), or 304 when a conditional GET or HEAD finds the client's copy
// current. File answers carry Accept-Ranges and the entity tag. A file that
// cannot be opened gets the 403 error answer. HEAD stops after the header
// block.
void serve_file(connection& conn, answer_record& answer);
// Answers a file request in the error state: the error text stands in for
// the file's bytes, typed by the name asked for, with the header block of a
// file answer; a range gets exactly its part of the text.
void serve_error_text(connection& conn, answer_record& answer, const char* text);
// Answers 200 with text as a text/plain body.
void serve_text(connection& conn, answer_record& answer, const char* text);
// Answers an OPTIONS preflight: 204 without a body; the header block carries
// the cross-origin lines the answer was granted.
void serve_preflight(answer_record& answer);

}  // namespace shelfd
