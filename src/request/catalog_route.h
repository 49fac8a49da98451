// Which requests the catalog answers, while SHELFD_CATALOG is on (routing
// asks only then; without it every request is routed as it always was).
#pragma once

namespace shelfd {

// A folder's feed, search or OpenSearch description: the query begins with
// "opds", "opds2" or "opds-search" (as a whole parameter).
bool asks_catalog_document(const char* query);
// A comic's page: the query is "opds-page=N".
bool asks_comic_page(const char* query);

}  // namespace shelfd
