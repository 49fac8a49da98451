// HTML error answers: header block, custom or built-in page, filler for one
// family of browsers, footer; all of it built in the answer's leading bytes.
#pragma once

#include "core/settings.h"
#include "request/connection.h"
#include "request/route.h"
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
// sent. A custom page errors/errNNN.html is looked up in the data directory;
// a Range header is shown against the size of what routing found (a
// decision left fresh before routing: 0). Sends nothing.
void answer_error(const request_record& request, const route_decision& decision, const server_config& config,
                  answer_record& answer, const failure& failed);
// answer_error for a range of which no byte lies in the size bytes served:
// 416, whose block names that size ("Content-Range: bytes */<size>", RFC
// 9110 section 14.4).
void answer_unsatisfiable_range(const request_record& request, const route_decision& decision,
                                const server_config& config, answer_record& answer, int64_t size);

}  // namespace shelfd
