// What a catalog lists of a folder: its subfolders and its books, found from
// names and stat alone (no book is opened here), in a stable order, cut into
// pages, with an entity tag over everything listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/book_metadata.h"

namespace shelfd {

// One subfolder or book of a listing.
struct listed_entry {
    // The name in its folder; in search results the path below the folder
    // searched ("sub/dir/book.epub").
    std::string name;
    bool folder = false;
    book_format format = book_format::other;
    const char* type = "";  // the book's content type (from the type table)
    int64_t size = 0;
    int64_t mtime_ns = 0;   // modification time in nanoseconds since 1970
    bool examined = false;  // size and mtime_ns hold the stat of what the name leads to
};

// The content type of a book named name, or null when the name is not one
// of the reader formats the catalog lists (EPUB, comic book archives, PDF,
// Mobipocket and Kindle, FictionBook, DjVu), by its extension in any case.
// *format says which kind of book it is.
const char* book_type(std::string_view name, book_format* format);

// True when a name is never listed: hidden names (a leading "."), and at the
// top of the data directory the folder of custom error pages.
bool name_is_unlisted(std::string_view name, bool at_top);

// Reads the folder open on dir_fd (which it does not close; the folder's
// read position is used up) into entries: subfolders and books (symbolic
// links to books followed; links to folders left out, so no loop of links
// is ever listed), unordered. Names that cannot be examined, and anything
// else (other files, pipes), are left out. at_top: dir_fd is the data
// directory itself. With examine_all every entry carries its stat;
// without, only those whose kind the folder's own record does not tell
// (links, file systems without types), so a large folder costs its names:
// examine_entry completes the others that are shown. False when the folder
// cannot be read.
bool list_folder(int dir_fd, bool at_top, bool examine_all, std::vector<listed_entry>& entries);

// Stats entry (a name in the folder dir_fd) unless that was done; false when
// it is gone or is no longer a folder or regular file of the kind listed.
bool examine_entry(int dir_fd, listed_entry& entry);

enum class listing_order {
    by_name,  // folders first, then names in natural, case-insensitive order
    newest,   // folders first, then the newest books first; ties by name
};

// Sorts entries in a total order (equal names cannot occur in a folder, and
// the last tie-break is the name's bytes), so a page never repeats or loses
// an entry that another page holds.
void order_listing(std::vector<listed_entry>& entries, listing_order order);

// Entries per page of a feed.
constexpr uint32_t catalog_page_size = 50;

struct page_span {
    uint32_t page = 1;        // 1-based page number
    uint32_t pages = 1;       // number of pages (1 for an empty listing)
    uint32_t first = 0;       // index of the first entry on the page
    uint32_t count = 0;       // entries on the page
};

// The span of page page (1-based) of total entries; a page past the last is
// the last one, page 0 the first.
page_span page_of(uint64_t total, uint32_t page);

// A 64-bit FNV-1a hash, continued from seed.
uint64_t hash_bytes(uint64_t seed, const void* bytes, size_t count);
constexpr uint64_t hash_seed = 0xcbf29ce484222325ULL;

// Hashes the listing (every name and kind, and the size and modification
// time of the entries examined, in order) into seed: any change to what is
// listed gives another value.
uint64_t hash_listing(uint64_t seed, const std::vector<listed_entry>& entries);

}  // namespace shelfd
