#include "request/catalog_route.h"

#include "catalog/catalog_feed.h"

namespace shelfd {

bool asks_catalog_document(const char* query) {
    catalog_ask ask = parse_catalog_query(query).ask;
    return ask == catalog_ask::feed || ask == catalog_ask::opensearch;
}

bool asks_comic_page(const char* query) {
    return parse_catalog_query(query).ask == catalog_ask::page;
}

}  // namespace shelfd
