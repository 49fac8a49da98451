// HTML error answers: header block, custom or built-in page, filler for one
// family of browsers, footer; all of it built in the answer's block.
#pragma once

#include "request/connection.h"
#include "response/answer.h"

namespace shelfd {

// A request answered with an error page: what reading, parsing, routing
// or building the answer found wrong.
struct failure {
    int status = 0;
    const char* extra_header = "";  // one more header line without CR LF, or ""
    const char* text = "";          // the page's line of text
};

// The one way a failure becomes its answer: the header block and page (the
// header block alone for HEAD), with the child's exit status 1 once it is
// sent. Sends nothing.
void answer_error(const connection& conn, answer_record& answer, const failure& failed);
// answer_error for a range of which no byte lies in the size bytes served:
// 416, whose block names that size ("Content-Range: bytes */<size>", RFC
// 9110 section 14.4).
void answer_unsatisfiable_range(const connection& conn, answer_record& answer, int64_t size);

}  // namespace shelfd
