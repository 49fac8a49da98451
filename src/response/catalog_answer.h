// Answers of the catalog: a folder's feed, search or OpenSearch description,
// and a comic's page.
#pragma once

#include "file/file_stream.h"
#include "request/connection.h"
#include "response/answer.h"

namespace shelfd {

// The catalog document of the folder request.file_name ("" for the top,
// else ending with "/") for the request's query: 200 with the document (its
// links absolute, from the address and port the connection came in on), 304
// when If-None-Match names its tag, 404 when the folder cannot be read.
void answer_catalog(connection& conn, answer_record& answer);

// Page N of the comic open in file: the N-th image of its pages in natural
// order, answered as that archive entry is; 404 past the last page or for a
// file that is no readable comic.
void answer_comic_page(connection& conn, answer_record& answer, opened_file& file);

}  // namespace shelfd
