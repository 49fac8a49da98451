#include "catalog/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace shelfd {

struct book_extension {
    const char* ext;
    const char* type;
    book_format format;
};

// The reader formats, with the types of the content-type table.
static const book_extension book_extensions[] = {
    {"epub", "application/epub+zip", book_format::epub},
    {"cbz", "application/vnd.comicbook+zip", book_format::cbz},
    {"pdf", "application/pdf", book_format::pdf},
    {"cbr", "application/vnd.comicbook-rar", book_format::other},
    {"cb7", "application/x-cb7", book_format::other},
    {"cbt", "application/x-cbt", book_format::other},
    {"mobi", "application/x-mobipocket-ebook", book_format::other},
    {"prc", "application/x-mobipocket-ebook", book_format::other},
    {"azw", "application/vnd.amazon.ebook", book_format::other},
    {"azw3", "application/vnd.amazon.ebook", book_format::other},
    {"fb2", "application/x-fictionbook+xml", book_format::other},
    {"djvu", "image/vnd.djvu", book_format::other},
    {"djv", "image/vnd.djvu", book_format::other},
};

const char* book_type(std::string_view name, book_format* format) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    std::string_view ext = name.substr(dot + 1);
    for (const book_extension& known : book_extensions) {
        size_t len = strlen(known.ext);
        if (ext.size() != len) continue;
        bool same = true;
        for (size_t i = 0; i < len && same; i++) {
            char c = ext[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            same = c == known.ext[i];
        }
        if (same) {
            *format = known.format;
            return known.type;
        }
    }
    return nullptr;
}

bool name_is_unlisted(std::string_view name, bool at_top) {
    if (name.empty() || name[0] == '.') return true;
    return at_top && name == "errors";
}

// Fills entry's size and time from status.
static void take_status(listed_entry& entry, const struct stat& status) {
    entry.size = entry.folder ? 0 : static_cast<int64_t>(status.st_size);
    entry.mtime_ns = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    entry.examined = true;
}

bool examine_entry(int dir_fd, listed_entry& entry) {
    if (entry.examined) return true;
    struct stat status;
    if (platform::stat_at(dir_fd, entry.name.c_str(), &status, 0) != 0) return false;
    if (entry.folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) return false;
    take_status(entry, status);
    return true;
}

namespace {
// What list_folder's visit of each entry reads and fills.
struct listing_walk {
    int dir_fd;
    bool at_top;
    bool examine_all;
    std::vector<listed_entry>& entries;
};
}  // namespace

// Takes one entry of the folder into the walk's list, or leaves it out.
static void take_entry(const char* found_name, unsigned char found_type, void* context) {
    listing_walk& walk = *static_cast<listing_walk*>(context);
    std::string_view name(found_name);
    if (name_is_unlisted(name, walk.at_top)) return;
    listed_entry entry;
    if (found_type != DT_DIR && found_type != DT_UNKNOWN && found_type != DT_LNK && found_type != DT_REG) return;
    bool maybe_book = book_type(name, &entry.format) != nullptr;
    // A regular file that is no book needs no stat.
    if (found_type == DT_REG && !maybe_book) return;
    // The folder's record tells a folder or a regular file: no stat is
    // needed to list it.
    if (!walk.examine_all && (found_type == DT_DIR || found_type == DT_REG)) {
        entry.folder = found_type == DT_DIR;
        if (!entry.folder) entry.type = book_type(name, &entry.format);
        entry.name.assign(name);
        walk.entries.push_back(std::move(entry));
        return;
    }
    struct stat status;
    bool link = found_type == DT_LNK;
    if (found_type == DT_UNKNOWN) {
        if (platform::stat_at(walk.dir_fd, found_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
        link = S_ISLNK(status.st_mode);
    }
    if ((link || found_type != DT_UNKNOWN) && platform::stat_at(walk.dir_fd, found_name, &status, 0) != 0) return;
    // A link to a folder is not listed: a loop of links would give a
    // client that follows every folder an endless tree.
    if (link && S_ISDIR(status.st_mode)) return;
    if (S_ISDIR(status.st_mode)) {
        entry.folder = true;
    } else if (S_ISREG(status.st_mode) && maybe_book) {
        entry.type = book_type(name, &entry.format);
    } else {
        return;
    }
    entry.name.assign(name);
    take_status(entry, status);
    walk.entries.push_back(std::move(entry));
}

bool list_folder(int dir_fd, bool at_top, bool examine_all, std::vector<listed_entry>& entries) {
    listing_walk walk{dir_fd, at_top, examine_all, entries};
    return platform::each_directory_entry(dir_fd, take_entry, &walk);
}

void order_listing(std::vector<listed_entry>& entries, listing_order order) {
    std::sort(entries.begin(), entries.end(), [order](const listed_entry& a, const listed_entry& b) {
        if (a.folder != b.folder) return a.folder;
        if (order == listing_order::newest && !a.folder && a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
        return natural_compare(a.name, b.name) < 0;
    });
}

page_span page_of(uint64_t total, uint32_t page) {
    page_span span;
    uint64_t pages = total == 0 ? 1 : (total + catalog_page_size - 1) / catalog_page_size;
    span.pages = static_cast<uint32_t>(pages);
    span.page = page == 0 ? 1 : (page > pages ? span.pages : page);
    uint64_t first = static_cast<uint64_t>(span.page - 1) * catalog_page_size;
    span.first = static_cast<uint32_t>(first);
    span.count = static_cast<uint32_t>(std::min<uint64_t>(catalog_page_size, total - first));
    return span;
}

uint64_t hash_bytes(uint64_t seed, const void* bytes, size_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; i++) {
        seed ^= p[i];
        seed *= 0x100000001b3ULL;
    }
    return seed;
}

uint64_t hash_listing(uint64_t seed, const std::vector<listed_entry>& entries) {
    for (const listed_entry& entry : entries) {
        // The name's NUL ends it, so no two listings hash the same bytes.
        seed = hash_bytes(seed, entry.name.c_str(), entry.name.size() + 1);
        int64_t numbers[3] = {entry.folder ? -1 : entry.size, entry.mtime_ns, entry.examined ? 1 : 0};
        seed = hash_bytes(seed, numbers, sizeof numbers);
    }
    return seed;
}

}  // namespace shelfd
