#include "catalog/catalog_feed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/feed_text.h"
#include "platform/unique_fd.h"

namespace shelfd {

int64_t monotonic_now_ms() {
    return platform::monotonic_ms();
}

// A page number: 1 to 9 decimal digits.
static bool parse_count(std::string_view text, uint32_t* out) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    *out = value;
    return true;
}

catalog_query parse_catalog_query(std::string_view query) {
    catalog_query parsed;
    catalog_query none;
    bool first = true;
    while (!query.empty() || first) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = param.find('=');
        std::string_view key = param.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
        if (first) {
            first = false;
            if (key == "opds" || key == "opds2") {
                parsed.ask = catalog_ask::feed;
                parsed.json = key == "opds2";
            } else if (key == "opds-search") {
                parsed.ask = catalog_ask::opensearch;
            } else if (key == page_query_key) {
                if (!parse_count(value, &parsed.page_number)) return none;
                parsed.ask = catalog_ask::page;
                return parsed;
            } else {
                return none;
            }
            continue;
        }
        if (key == "page") {
            if (!parse_count(value, &parsed.page)) return none;
        } else if (key == "order") {
            parsed.order = value == "newest" ? listing_order::newest : listing_order::by_name;
        } else if (key == "q") {
            parsed.search = true;
            parsed.terms = decode_query_value(value);
        }
    }
    return parsed;
}

// A quality value (RFC 9110 section 12.4.2): "0", "1", "0.8", "0.125", in
// thousandths; anything else counts as 0.
static int parse_quality(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return 0;
    int scale = 100;
    for (size_t i = 2; i < text.size(); i++, scale /= 10) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value += (text[i] - '0') * scale;
    }
    return value > 1000 ? 0 : value;
}

static std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The quality given to type in an Accept value: -1 when it is not listed.
static int accept_quality(std::string_view accept, std::string_view type) {
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        size_t semi = range.find(';');
        std::string_view name = trim_blanks(range.substr(0, semi));
        if (name.size() != type.size() || strncasecmp(name.data(), type.data(), type.size()) != 0) continue;
        int quality = 1000;
        while (semi != std::string_view::npos) {
            range = range.substr(semi + 1);
            semi = range.find(';');
            std::string_view param = trim_blanks(range.substr(0, semi));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                quality = parse_quality(param.substr(2));
        }
        return quality;
    }
    return -1;
}

bool accept_prefers_opds_json(const char* accept) {
    if (accept == nullptr) return false;
    int json = accept_quality(accept, opds_json_type);
    int atom = accept_quality(accept, "application/atom+xml");
    return json > 0 && json > atom;
}

// ---- search ---------------------------------------------------------------

namespace {

struct walk_state {
    std::vector<listed_entry>* books;
    bool* cut;             // a bound was reached: the books found are not all
    int64_t deadline_ms;
    uint32_t names = 0;
    bool stopped = false;  // the time or the names ran out: the walk ends
};

}  // namespace

static void walk_folder(int dir_fd, bool at_top, const std::string& prefix, int depth, walk_state& state) {
    std::vector<listed_entry> entries;
    // Every book is examined: whether one matches depends on what it says,
    // so the search's tag covers every size and time.
    if (!list_folder(dir_fd, at_top, true, entries)) return;
    state.names += static_cast<uint32_t>(entries.size());
    if (state.names > search_entries_max || monotonic_now_ms() > state.deadline_ms) {
        *state.cut = true;
        state.stopped = true;
        return;
    }
    // Natural order, so that a search cut short has found the same books
    // every time.
    order_listing(entries, listing_order::by_name);
    for (listed_entry& entry : entries) {
        if (state.stopped) return;
        if (!entry.folder) {
            entry.name = prefix + entry.name;
            state.books->push_back(std::move(entry));
            continue;
        }
        if (depth >= search_depth_max) {
            *state.cut = true;
            continue;
        }
        // O_NOFOLLOW: should a folder be replaced by a link meanwhile, the
        // walk still never follows one.
        unique_fd sub(platform::open_at(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) continue;
        walk_folder(sub.get(), false, prefix + entry.name + "/", depth + 1, state);
    }
}

void collect_books(int dir_fd, bool at_top, std::vector<listed_entry>& books, bool* cut, int64_t deadline_ms) {
    walk_state state{&books, cut, deadline_ms};
    walk_folder(dir_fd, at_top, "", 0, state);
}

std::vector<std::string> split_words(std::string_view terms) {
    std::vector<std::string> words;
    std::string folded = fold_case(terms);
    size_t pos = 0;
    while (pos < folded.size()) {
        size_t start = folded.find_first_not_of(" \t\r\n", pos);
        if (start == std::string::npos) break;
        size_t end = folded.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = folded.size();
        words.push_back(folded.substr(start, end - start));
        pos = end;
    }
    return words;
}

bool book_matches(const std::vector<std::string>& folded_words, std::string_view path, const book_metadata& meta) {
    std::string text(path);
    text += '\n';
    text += meta.title;
    text += '\n';
    for (const book_creator& creator : meta.creators) {
        text += creator.name;
        text += '\n';
    }
    text += meta.series;
    std::string folded = fold_case(text);
    for (const std::string& word : folded_words)
        if (folded.find(word) == std::string::npos) return false;
    return true;
}

// ---- the two steps --------------------------------------------------------

// Bumped when the documents change shape, so no client keeps a copy of the
// old shape under a tag the new one would repeat.
constexpr uint64_t document_version = 1;

static int64_t newest_time(const std::vector<listed_entry>& entries) {
    int64_t newest = 0;
    for (const listed_entry& entry : entries) newest = std::max(newest, entry.mtime_ns);
    return newest;
}

void prepare_catalog(int dir_fd, bool at_top, const catalog_query& query, const feed_page& page,
                     catalog_listing& listing) {
    listing.page = page;
    feed_page& shown = listing.page;
    shown.order = query.order;
    shown.search = query.search;
    shown.terms = query.terms;
    listing.found = true;
    std::vector<listed_entry>& entries = listing.entries;
    if (query.ask == catalog_ask::feed && query.search) {
        collect_books(dir_fd, at_top, entries, &shown.search_cut, monotonic_now_ms() + search_time_max_ms);
    } else if (query.ask == catalog_ask::feed) {
        // By name, the page is known from the names alone: only its entries
        // are examined, so a page of a folder of 10,000 books costs its 50.
        // Newest first needs every time.
        if (!list_folder(dir_fd, at_top, query.order == listing_order::newest, entries)) {
            listing.found = false;
            return;
        }
        order_listing(entries, query.order);
        shown.total = entries.size();
        shown.span = page_of(entries.size(), query.page);
        for (uint32_t i = 0; i < shown.span.count; i++) examine_entry(dir_fd, entries[shown.span.first + i]);
        listing.ordered = true;
    }
    for (const listed_entry& entry : entries) shown.acquisition |= !entry.folder;
    // The newest time of what was examined, and of the folder itself (whose
    // time changes as names come and go).
    shown.updated_ns = newest_time(entries);
    struct stat folder;
    if (platform::fstat(dir_fd, &folder) == 0)
        shown.updated_ns = std::max(shown.updated_ns, static_cast<int64_t>(folder.st_mtim.tv_sec) * 1000000000 +
                                                          folder.st_mtim.tv_nsec);

    // Everything that goes into the document but what the page's books
    // say, which their sizes and times stand for.
    uint64_t tag = hash_bytes(hash_seed, &document_version, sizeof document_version);
    uint64_t kind = query.ask == catalog_ask::opensearch ? 2 : (page.format == feed_format::json ? 1 : 0);
    tag = hash_bytes(tag, &kind, sizeof kind);
    tag = hash_bytes(tag, page.base.c_str(), page.base.size() + 1);
    tag = hash_bytes(tag, page.folder.c_str(), page.folder.size() + 1);
    std::string canonical = feed_query(shown, page.format, query.order, query.page);
    tag = hash_bytes(tag, canonical.c_str(), canonical.size() + 1);
    tag = hash_listing(tag, listing.entries);
    // A second hash over the same bytes from another start: 128 bits.
    uint64_t second = hash_listing(hash_bytes(~hash_seed, &tag, sizeof tag), listing.entries);
    char text[64];
    snprintf(text, sizeof text, "\"c%016llx%016llx\"", static_cast<unsigned long long>(tag),
             static_cast<unsigned long long>(second));
    listing.etag = text;
}

void read_feed_item(int dir_fd, feed_item& item) {
    const listed_entry& entry = *item.entry;
    if (entry.folder || (entry.format != book_format::epub && entry.format != book_format::cbz)) return;
    unique_fd fd(platform::open_at(dir_fd, entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat status;
    if (platform::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    int64_t size = static_cast<int64_t>(status.st_size);
    item.metadata = read_book_metadata(fd.get(), size, entry.format);
    if (entry.format == book_format::cbz) {
        std::vector<std::string> pages;
        if (list_comic_pages(fd.get(), size, pages) && !pages.empty()) {
            item.page_count = static_cast<uint32_t>(pages.size());
            item.page_type = image_type(pages[0]);
            // A comic without a cover of its own shows its first page.
            if (item.metadata.cover_entry.empty()) item.metadata.cover_entry = pages[0];
        }
    }
}

bool comic_page_entry(int fd, int64_t size, uint32_t number, std::string& entry) {
    std::vector<std::string> pages;
    if (!list_comic_pages(fd, size, pages) || number >= pages.size()) return false;
    entry = std::move(pages[number]);
    return true;
}

const char* render_catalog(int dir_fd, const catalog_query& query, catalog_listing& listing, std::string& body) {
    feed_page& page = listing.page;
    if (query.ask == catalog_ask::opensearch) {
        write_opensearch_description(body, page);
        return opensearch_type;
    }
    std::vector<listed_entry>& entries = listing.entries;
    if (page.search) {
        // Matching reads the books whose path does not match already.
        std::vector<std::string> words = split_words(page.terms);
        int64_t deadline = monotonic_now_ms() + search_time_max_ms;
        std::vector<listed_entry> matches;
        for (listed_entry& entry : entries) {
            if (monotonic_now_ms() > deadline) {
                page.search_cut = true;
                break;
            }
            if (book_matches(words, entry.name, book_metadata{})) {
                matches.push_back(std::move(entry));
                continue;
            }
            feed_item item;
            item.entry = &entry;
            read_feed_item(dir_fd, item);
            if (book_matches(words, entry.name, item.metadata)) matches.push_back(std::move(entry));
        }
        entries = std::move(matches);
    }
    if (!listing.ordered) {
        order_listing(entries, query.order);
        page.total = entries.size();
        page.span = page_of(entries.size(), query.page);
    }
    std::vector<feed_item> items(page.span.count);
    for (uint32_t i = 0; i < page.span.count; i++) {
        items[i].entry = &entries[page.span.first + i];
        read_feed_item(dir_fd, items[i]);
    }
    if (page.format == feed_format::json) {
        write_json_feed(body, page, items);
    } else {
        write_atom_feed(body, page, items);
    }
    return feed_content_type(page);
}

}  // namespace shelfd
