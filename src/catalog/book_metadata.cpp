// Placeholder bodies so that the interface links; the readers follow.
#include "catalog/book_metadata.h"

namespace shelfd {

book_metadata read_book_metadata(int fd, int64_t size, book_format format) {
    return {};
}

bool list_comic_pages(int fd, int64_t size, std::vector<std::string>& pages) {
    pages.clear();
    return false;
}

int natural_compare(std::string_view a, std::string_view b) {
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace shelfd
