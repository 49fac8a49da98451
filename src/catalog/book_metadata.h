// What a catalog says about one book, read from the book itself: the package
// document of an EPUB (2 or 3), the ComicInfo.xml of a comic book archive,
// and the list of a comic's pages.
//
// Books are untrusted (any app can write to the card): every read is bounded
// (the archive's directory by the ZIP reader's limits, each inflated XML
// document by book_document_max, each string by book_text_max), and anything
// that goes wrong (a cut, encrypted or lying archive, an inflate bomb, XML
// that is not well-formed or breaks a limit) gives from_book == false, never
// a crash or a hang. The caller then names the book by its file name.
//
// Every string returned here is valid UTF-8 (invalid bytes have been
// replaced by U+FFFD), holds no control characters (C0, DEL, C1; the
// description keeps line feeds between its paragraphs, every other string
// is one line), has white space runs as one space and none at either end,
// and is at most book_text_max bytes. The writers still escape them for XML
// or JSON; they need not check the encoding again. Entry names (cover_entry,
// the page list) are exactly the archive's bytes, so that they find the
// entry again: they pass zip_name_valid but are not checked as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shelfd {

enum class book_format { epub, cbz, pdf, other };

struct book_creator {
    std::string name;
    std::string file_as;  // sort form ("Austen, Jane"), or ""
    std::string role;     // MARC relator code ("aut", "ill", "edt", ...), or ""
};

// from_book is false when the book's own metadata could not be read (no
// package document or ComicInfo.xml, or a broken one): the caller names the
// book by its file name. A comic without (or with a broken) ComicInfo.xml
// still has its page_count and, as cover_entry, its first page. A book with
// metadata may still have an empty title: the file name serves then too.
struct book_metadata {
    bool from_book = false;
    std::string title, language, identifier, publisher, date, description, series, series_index;
    std::vector<book_creator> creators;  // authors ("aut", or no role) first, then the rest in document order
    std::vector<std::string> subjects;
    std::string cover_entry;  // entry name inside the archive, or ""
    uint32_t page_count = 0;  // comics: number of image entries
    bool manga = false;       // comics: ComicInfo says Manga "Yes" or "YesAndRightToLeft"
};

// Largest XML document inflated and parsed from a book (container.xml, the
// package document, ComicInfo.xml).
constexpr size_t book_document_max = size_t{1} << 20;
// Longest string kept (the description; titles and names are far shorter in
// practice), in bytes, cut at a character boundary.
constexpr size_t book_text_max = 64 * 1024;
// Most creators and subjects kept from one book.
constexpr size_t book_list_max = 64;

// Reads the metadata of the book open on fd (size bytes). For pdf and other,
// returns from_book == false without reading. Uses find_zip_entry, whose
// static buffer makes this not for two threads at once.
book_metadata read_book_metadata(int fd, int64_t size, book_format format);

// The pages of a comic book archive: the names of its image entries (.jpg,
// .jpeg, .png, .gif, .webp, .avif, .bmp, any case) in natural order,
// skipping directories, anything under __MACOSX/, hidden files (a component
// that starts with "."), and names zip_name_valid refuses. False when the
// archive cannot be read (pages is then empty).
bool list_comic_pages(int fd, int64_t size, std::vector<std::string>& pages);

// Natural, case-insensitive order: runs of ASCII digits compare by number
// ("page2" < "page10", leading zeros ignored), other bytes by their ASCII
// lower case; when that finds them equal, by the bytes themselves, so that
// only equal strings compare equal. Negative, zero or positive like strcmp.
int natural_compare(std::string_view a, std::string_view b);

}  // namespace shelfd
