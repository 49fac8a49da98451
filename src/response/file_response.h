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

// Answers with file, the regular file routing opened for request.file_name
// (taken into the answer's stream): 200, or 206 when the request had a
// Range header (and its If-Range, if any, holds), or 304 when a conditional
// GET or HEAD finds the client's copy current. Size, validators and range
// come from the file's fstat. File answers carry Accept-Ranges and the
// entity tag. A range past the end gets the 416 error answer. HEAD stops
// after the header block.
void serve_file(connection& conn, answer_record& answer, opened_file& file);
// Answers a file request in the error state: the error text stands in for
// the file's bytes, typed by the name asked for, with the header block of a
// file answer; a range gets exactly its part of the text (416 past its
// end), and a range under If-Range the whole text (it has no validator).
void serve_error_text(connection& conn, answer_record& answer, const char* text);
// Answers 200 with text as a text/plain body.
void serve_text(connection& conn, answer_record& answer, const char* text);
// Answers an OPTIONS preflight: 204 without a body; the header block carries
// the cross-origin lines the answer was granted.
void serve_preflight(answer_record& answer);

}  // namespace shelfd
