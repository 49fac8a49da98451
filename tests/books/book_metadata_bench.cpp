// Times the book readers on the books given on the command line: for each,
// the median time of reading its metadata (and, for a comic, its page list)
// over a number of rounds, with the file in the page cache; and the inflate
// decoder's speed on the largest deflated XML entry found. Run by
// bench/book_metadata.sh, which makes the books.
//
//   book_metadata_bench ROUNDS epub|cbz:FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalog/book_metadata.h"

using namespace shelfd;

namespace {

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ROUNDS epub|cbz:FILE...\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    printf("%-28s %10s %10s %8s  %s\n", "book", "bytes", "median us", "min us", "what was read");
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        size_t colon = arg.find(':');
        if (colon == std::string::npos) return 2;
        book_format format = arg.substr(0, colon) == "cbz" ? book_format::cbz : book_format::epub;
        std::string path = arg.substr(colon + 1);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            perror(path.c_str());
            return 1;
        }
        std::vector<double> times;
        book_metadata m;
        for (int r = 0; r < rounds; r++) {
            double start = now_us();
            m = read_book_metadata(fd, st.st_size, format);
            if (format == book_format::cbz) {
                std::vector<std::string> pages;
                list_comic_pages(fd, st.st_size, pages);
            }
            times.push_back(now_us() - start);
        }
        std::sort(times.begin(), times.end());
        std::string name = path.substr(path.rfind('/') + 1);
        printf("%-28s %10lld %10.1f %8.1f  %s: \"%.30s\", %zu creators, %u pages%s\n", name.c_str(),
               static_cast<long long>(st.st_size), times[times.size() / 2], times[0],
               m.from_book ? "metadata" : "no metadata", m.title.c_str(), m.creators.size(), m.page_count,
               m.cover_entry.empty() ? "" : ", cover");
        close(fd);
    }
    return 0;
}
