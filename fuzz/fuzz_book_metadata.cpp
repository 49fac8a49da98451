// Book metadata from a hostile file (the whole input is the file), read as
// an EPUB and as a comic book archive. Whatever the file holds: every string
// is valid UTF-8 and without control characters (a line feed only in the
// description), nothing past the length limits; no metadata means no title;
// a cover is a valid entry name; a comic's pages are image names in natural
// order, each once, as many as its page count.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "catalog/book_metadata.h"
#include "file/zip_archive.h"
#include "fuzz_support.h"

using namespace shelfd;

namespace {

int book_fd = -1;

bool clean_text(std::string_view s, bool lines) {
    if (s.size() > book_text_max) return false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && !(lines && c == '\n')) return false;
        if (c == 0x7F) return false;
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || s.size() - i < n || (n == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

void check(const book_metadata& m) {
    if (!m.from_book) FUZZ_CHECK(m.title.empty() && m.creators.empty());
    for (const std::string* s : {&m.title, &m.language, &m.identifier, &m.publisher, &m.date, &m.series, &m.series_index})
        FUZZ_CHECK(clean_text(*s, false));
    FUZZ_CHECK(clean_text(m.description, true));
    FUZZ_CHECK(m.creators.size() <= book_list_max && m.subjects.size() <= book_list_max);
    bool others = false;
    for (const book_creator& c : m.creators) {
        FUZZ_CHECK(!c.name.empty() && clean_text(c.name, false) && clean_text(c.file_as, false) && clean_text(c.role, false));
        bool author = c.role.empty() || c.role == "aut";
        FUZZ_CHECK(!(author && others));  // authors first
        others = others || !author;
    }
    for (const std::string& s : m.subjects) FUZZ_CHECK(!s.empty() && clean_text(s, false));
    if (!m.cover_entry.empty()) FUZZ_CHECK(zip_name_valid(m.cover_entry.data(), m.cover_entry.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string path = fuzz_support::scratch_dir("fuzz_book_metadata") + "/book";
    book_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (book_fd < 0) fuzz_fail("cannot make the book file", __FILE__, __LINE__);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FUZZ_CHECK(ftruncate(book_fd, 0) == 0);
    FUZZ_CHECK(pwrite(book_fd, data, size, 0) == static_cast<ssize_t>(size));
    int64_t file_size = static_cast<int64_t>(size);

    check(read_book_metadata(book_fd, file_size, book_format::epub));
    book_metadata comic = read_book_metadata(book_fd, file_size, book_format::cbz);
    check(comic);
    std::vector<std::string> pages;
    bool listed = list_comic_pages(book_fd, file_size, pages);
    if (!listed) FUZZ_CHECK(pages.empty() && comic.page_count == 0);
    FUZZ_CHECK(comic.page_count == pages.size());
    for (size_t i = 0; i < pages.size(); i++) {
        FUZZ_CHECK(zip_name_valid(pages[i].data(), pages[i].size()));
        if (i > 0) FUZZ_CHECK(natural_compare(pages[i - 1], pages[i]) < 0);
    }
    if (!comic.cover_entry.empty()) {
        bool is_page = false;
        for (const std::string& p : pages) is_page = is_page || p == comic.cover_entry;
        FUZZ_CHECK(is_page);
    }
    FUZZ_CHECK(read_book_metadata(book_fd, file_size, book_format::pdf).title.empty());
    return 0;
}
