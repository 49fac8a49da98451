// HTML error answers: header block, custom or built-in page, filler for one
// family of browsers, footer; all of it built in the answer's block.
#pragma once

#include "request/connection.h"
#include "response/answer.h"

namespace shelfd {

// Builds the whole error answer (header block and page; the header block
// alone for HEAD) in answer, and marks it failed: the child ends with
// status 1 once it is sent. extra_header is one header line without CR LF,
// or "". Sends nothing.
void fail_request(const connection& conn, answer_record& answer, int status, const char* extra_header,
                  const char* text);
// fail_request for a range of which no byte lies in the size bytes served:
// 416, whose block names that size ("Content-Range: bytes */<size>", RFC
// 9110 section 14.4).
void fail_unsatisfiable_range(const connection& conn, answer_record& answer, int64_t size);
// Appends errors/errNNN.html for the status if it opens as a regular file,
// else the built-in page head and text line.
void error_page_body(answer_record& answer, int status, const char* text);
// Appends the whole file to the answer: true if it could be opened and is a
// regular file (nothing is appended otherwise).
bool append_error_file(answer_record& answer, const char* name);
// Appends the filler (for user agents containing MSIE) and the footer.
void error_page_tail(const request_record& request, answer_record& answer);

}  // namespace shelfd
