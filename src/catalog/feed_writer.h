// The catalog's documents, written into a string: an OPDS 1.2 Atom feed, an
// OPDS 2.0 JSON feed and an OpenSearch description, from the page of a
// listing and what was read from its books. Pure functions: no file is
// touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/book_metadata.h"
#include "catalog/folder_listing.h"

namespace shelfd {

enum class feed_format { atom, json };

// Content types of the catalog's documents.
constexpr const char* atom_navigation_type = "application/atom+xml;profile=opds-catalog;kind=navigation";
constexpr const char* atom_acquisition_type = "application/atom+xml;profile=opds-catalog;kind=acquisition";
constexpr const char* opds_json_type = "application/opds+json";
constexpr const char* opensearch_type = "application/opensearchdescription+xml";

// The query parameter of a comic's page URL: "book.cbz?opds-page=N".
constexpr const char* page_query_key = "opds-page";

// What one feed shows besides its entries.
struct feed_page {
    feed_format format = feed_format::atom;
    // "http://127.0.0.1:PORT/PREFIX/": the root folder's URL.
    std::string base;
    // The folder below the data directory, as its bytes: "" for the top,
    // else "a/b/" (ending with "/").
    std::string folder;
    listing_order order = listing_order::by_name;
    // A search: the words as given (decoded); results are below folder.
    bool search = false;
    std::string terms;
    // The search stopped at a bound (depth, entries or time): the results
    // are those found until then.
    bool search_cut = false;
    page_span span;
    uint64_t total = 0;
    // The folder holds books (an acquisition feed), not only subfolders.
    bool acquisition = false;
    int64_t updated_ns = 0;  // newest modification time of what is listed
};

// One entry of a page: a subfolder, or a book with what was read from it.
struct feed_item {
    const listed_entry* entry = nullptr;
    book_metadata metadata;      // books: from_book false when nothing was read
    uint32_t page_count = 0;     // comics: image entries, the page stream's count
    const char* page_type = "";  // comics: the first page's content type
};

// The type a feed of page is sent with.
const char* feed_content_type(const feed_page& page);

// The query of a feed of this folder in this format and order, on page
// number page (0: none given): "opds", "opds2&order=newest&page=3",
// "opds&q=..." (terms form-encoded).
std::string feed_query(const feed_page& page, feed_format format, listing_order order, uint32_t number);

// Writes the whole document for page and its items into out.
void write_atom_feed(std::string& out, const feed_page& page, const std::vector<feed_item>& items);
void write_json_feed(std::string& out, const feed_page& page, const std::vector<feed_item>& items);
// The OpenSearch description of the folder's search (base and folder used).
void write_opensearch_description(std::string& out, const feed_page& page);

// The image type of an archive entry named name, from its extension;
// "image/jpeg" where the name tells none.
const char* image_type(std::string_view name);

// Writes t (nanoseconds since 1970) as an RFC 3339 time in UTC,
// "2026-12-18T04:55:00Z".
void append_rfc3339(std::string& out, int64_t t_ns);

}  // namespace shelfd
