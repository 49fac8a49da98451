#include "response/text_answer.h"

#include <cstring>
#include <ctime>

#include "content/type_table.h"
#include "core/settings.h"
#include "response/header.h"

namespace shelfd {

void answer_text(const request_record& request, answer_record& answer, const char* text) {
    char type[short_text_size];
    format_content_type(text_answer_type, default_charset, type);

    int64_t length = static_cast<int64_t>(strlen(text));
    // A Range header shows in every answer's header block, as it always has, with
    // the asked start and the text's length; a text is no file, and the
    // whole it names is 0.
    range_span shown = {request.range.start, length};
    response_head head;
    head.type = type;
    head.content_length = length;
    head.last_modified = time(nullptr);
    if (request.range.present) head.range = &shown;
    start_response(answer, head);
    if (request.method == http_method::head) return;
    answer.body = body_source::text;
    answer.body_text = text;
    answer.body_length = length;
}

void answer_preflight(answer_record& answer) {
    // No Content-Length: a 204 has no body and must not announce one
    // (RFC 9110 section 8.6).
    response_head head;
    head.status = 204;
    head.preflight = true;
    start_response(answer, head);
}

}  // namespace shelfd
