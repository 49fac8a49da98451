// The answers that stand for a file: a file or an entry of an archive
// (whole or one byte range), and the error text standing in for a file.
// Each decides what to send and builds it in the answer record; none sends.
#pragma once

#include <cstdint>

#include "core/settings.h"
#include "request/connection.h"
#include "request/route.h"
#include "response/answer.h"

namespace shelfd {

// Answers with decision.file, the regular file routing opened for
// decision.name, which it takes into the answer's stream: 200, or 206 when
// the request had a Range header (and its If-Range, if any, holds), or 304
// when a conditional GET or HEAD finds the client's copy current. Size,
// validators and range come from the file's fstat. File answers carry
// Accept-Ranges and the entity tag. A range past the end gets the 416 error
// answer. HEAD stops after the header block. With config.archive_entries, a
// trailing path names an entry of the file as an archive.
void answer_file(const request_record& request, route_decision& decision, const server_config& config,
                 answer_record& answer);
// Answers a file request in the error state: the error text stands in for
// the file's bytes, typed by the name asked for, with the header block of a
// file answer; a range gets exactly its part of the text (416 past its
// end), and a range under If-Range the whole text (it has no validator).
void answer_error_text(const request_record& request, const route_decision& decision, const server_config& config,
                       answer_record& answer, const char* text);

}  // namespace shelfd
