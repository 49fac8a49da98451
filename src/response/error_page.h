// HTML error answers: header block, custom or built-in page, filler for one
// family of browsers, footer; one write, then the child ends.
#pragma once

#include "request/connection.h"

namespace shelfd {

// Builds the whole error answer (header block and page; the header block
// alone for HEAD) in the answer record without sending it. extra_header is
// one header line without CR LF, or "".
void build_error_response(connection& conn, int status, const char* extra_header, const char* text);
// Builds the error answer, sends it in one write and ends the process with
// exit status 1.
[[noreturn]] void fail_request(connection& conn, int status, const char* extra_header,
                               const char* text);
// Appends errors/errNNN.html for the status if it opens as a regular file,
// else the built-in
// page head and text line.
void error_page_body(connection& conn, int status, const char* text);
// Appends the whole file to the answer: true if it could be opened and is a
// regular file (nothing is appended otherwise).
bool append_error_file(connection& conn, const char* name);
// Appends the filler (for user agents containing MSIE) and the footer.
void error_page_tail(connection& conn);

}  // namespace shelfd
