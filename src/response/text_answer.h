// The answers that serve no file: a short plain text (the access prefix, a
// refused login's text) and the preflight. Each builds its answer in the
// answer record; none sends.
#pragma once

#include "request/connection.h"
#include "response/answer.h"

namespace shelfd {

// The type of a text answer, with the charset in place of the "%s".
constexpr const char* text_answer_type = "text/plain; charset=%s";

// Answers 200 with text as a text/plain body.
void answer_text(const request_record& request, answer_record& answer, const char* text);
// Answers an OPTIONS preflight: 204 without a body; the header block carries
// the cross-origin lines the answer was granted.
void answer_preflight(answer_record& answer);

}  // namespace shelfd
