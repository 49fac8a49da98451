// Answers of the catalog: a folder's feed, search or OpenSearch description,
// and a comic's page.
#pragma once

#include "core/settings.h"
#include "request/connection.h"
#include "request/route.h"
#include "response/answer.h"

namespace shelfd {

// The catalog document of the folder decision.name ("" or "./" for the top,
// else ending with "/") for the request's query: 200 with the document (its
// links absolute, from the address and port the connection on socket_fd
// came in on), 304 when If-None-Match names its tag, 404 when the folder
// cannot be read.
void answer_catalog(const request_record& request, const route_decision& decision, const server_config& config,
                    int socket_fd, answer_record& answer);

// Page N of the comic routing opened in decision.file: the N-th image of its
// pages in natural order, answered as that archive entry is; 404 past the
// last page or for a file that is no readable comic.
void answer_comic_page(const request_record& request, route_decision& decision, const server_config& config,
                       answer_record& answer);

}  // namespace shelfd
