// HTML error answers: header block, custom or built-in page, filler for one
// family of browsers, footer; one write, then the child ends.
#pragma once

// Builds the whole error answer (header block and page) in response_text
// without sending it. extra_header is one header line without CR LF, or "".
void build_error_response(int status, const char* title, const char* extra_header,
                          const char* text);
// Builds the error answer, sends it in one write and ends the process with
// exit status 1.
[[noreturn]] void fail_request(int status, const char* title, const char* extra_header,
                               const char* text);
// Appends errors/errNNN.html for the status if it opens, else the built-in
// page head and text line.
void error_page_body(int status, const char* title, const char* text);
// Appends the whole file to response_text: 1 if it could be opened, else 0.
int append_error_file(const char* name);
// Appends the filler (for user agents containing MSIE) and the footer.
void error_page_tail();
