// A catalog request from its query to the document that answers it: the
// folder's feed (Atom or JSON), a search over the folder and below, the
// OpenSearch description, and which entry of a comic a page URL names.
// Reads the folder and the books of one page through descriptors; sends
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/feed_writer.h"
#include "catalog/folder_listing.h"

namespace shelfd {

enum class catalog_ask {
    none,        // not a catalog query: the request is answered as without the catalog
    feed,        // "opds" or "opds2", with page, order and q
    opensearch,  // "opds-search": the OpenSearch description
    page,        // "opds-page=N": page N (0-based) of a comic
};

struct catalog_query {
    catalog_ask ask = catalog_ask::none;
    bool json = false;          // "opds2": JSON whatever Accept says
    listing_order order = listing_order::by_name;
    uint32_t page = 0;          // 1-based; 0: none given (the first)
    bool search = false;        // "q" given
    std::string terms;          // q, decoded
    uint32_t page_number = 0;   // catalog_ask::page
};

// Reads a raw query ("opds&page=2&order=newest&q=dune+messiah"): its first
// parameter says what is asked; later ones that are not known are ignored.
// A bad number (page, opds-page) makes the query no catalog query.
catalog_query parse_catalog_query(std::string_view query);

// True when an Accept value prefers "application/opds+json" to
// "application/atom+xml": listed with a higher quality than the Atom type
// (absent counts as 0; "*/*" as well, so a client that takes anything gets
// Atom).
bool accept_prefers_opds_json(const char* accept);

// Bounds of a search: folders deeper than search_depth_max below the folder
// searched are not entered, and the walk stops after search_entries_max
// names or search_time_max_ms milliseconds; the results are then those
// found so far, and the feed says so.
constexpr int search_depth_max = 16;
constexpr uint32_t search_entries_max = 200000;
constexpr int64_t search_time_max_ms = 5000;

// Walks the folder open on dir_fd and every folder below it (symbolic links
// to folders are neither listed nor entered, so no loop is possible) and puts its books into books, named by their path below it. *cut
// is set when a bound was reached.
void collect_books(int dir_fd, bool at_top, std::vector<listed_entry>& books, bool* cut, int64_t deadline_ms);

// True when every blank-separated word of terms (folded) occurs in title,
// authors, series or file name of the book (folded).
bool book_matches(const std::vector<std::string>& folded_words, std::string_view path, const book_metadata& meta);
std::vector<std::string> split_words(std::string_view terms);

// A catalog request between its two steps: what is listed (a folder's
// entries, or every book below it for a search) and the tag over it.
struct catalog_listing {
    bool found = false;          // false: the folder cannot be read (404)
    feed_page page;
    std::vector<listed_entry> entries;
    bool ordered = false;        // entries are in the page's order, page.span and total set
    std::string etag;            // quoted
};

// Lists the folder open on dir_fd for query (page holds base, folder and
// format; the rest is filled here) and computes the entity tag of the
// answer, from names and stat alone: a client whose copy carries that tag
// gets a 304 before a single book is opened.
void prepare_catalog(int dir_fd, bool at_top, const catalog_query& query, const feed_page& page,
                     catalog_listing& listing);
// Writes the document: the OpenSearch description, or the page of the
// listing (a search first keeps the books that match), reading the books of
// that page. Returns its content type.
const char* render_catalog(int dir_fd, const catalog_query& query, catalog_listing& listing, std::string& body);

// Fills item (metadata, comic pages) from the book entry names below dir_fd.
void read_feed_item(int dir_fd, feed_item& item);

// The entry name of page number (0-based) of the comic open on fd, or false.
bool comic_page_entry(int fd, int64_t size, uint32_t number, std::string& entry);

// Milliseconds of the monotonic clock.
int64_t monotonic_now_ms();

}  // namespace shelfd
