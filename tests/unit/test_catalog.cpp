// The catalog's pure pieces: text for XML, JSON and URLs; the query and the
// Accept value; which files are books; a folder's listing, its order, pages
// and tag; the bounded search walk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalog/catalog_feed.h"
#include "catalog/feed_text.h"
#include "catalog/feed_writer.h"
#include "catalog/folder_listing.h"
#include "request/parse.h"
#include "support.h"

using namespace shelfd;

namespace {

std::string xml(std::string_view text) {
    std::string out;
    append_xml_text(out, text);
    return out;
}

std::string json(std::string_view text) {
    std::string out;
    append_json_text(out, text);
    return out;
}

TEST(CatalogText, XmlAndJsonEscapingYieldValidText) {
    struct row {
        std::string in, xml, json;
    };
    const std::vector<row> rows = {
        {"plain", "plain", "plain"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&b<c>d\\\"e'f"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r", "tab\\u0009lf\\u000acr\\u000d"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx", "nul\\u0000x"},
        {"\x01\x1f\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD\x7f", "\\u0001\\u001f\\u007f"},
        // Invalid UTF-8: stray continuation, cut sequence, overlong, surrogate, past U+10FFFF.
        {"\x80", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Valid multi-byte text passes; U+FFFE is no XML character.
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x93\x9A", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x93\x9A",
         "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x93\x9A"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBE"},
        {"\xE2\x80\xA8", "\xE2\x80\xA8", "\\u2028"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(xml(r.in), r.xml) << r.in;
        EXPECT_EQ(json(r.in), r.json) << r.in;
    }
}

TEST(CatalogText, EverySegmentDecodesBackToItsBytes) {
    // Every byte value, and names that look like encoding, dots and slashes
    // inside a segment: the server's decoding of the link gives the name.
    std::vector<std::string> names = {"%41", "a+b", "..", ".", "a/b", "x?y#z", std::string(255, 'n')};
    std::string all;
    for (int c = 1; c < 256; c++) all += static_cast<char>(c);
    names.push_back(all);
    for (const std::string& name : names) {
        std::string url;
        append_url_segment(url, name);
        for (char c : url) {
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || strchr("-._~%", c)) << url;
        }
        std::vector<char> text(url.begin(), url.end());
        text.push_back('\0');
        url_decode(text.data());
        EXPECT_EQ(std::string(text.data()), name);
    }
    std::string path;
    append_url_path(path, "a b/c&d/");
    EXPECT_EQ(path, "a%20b/c%26d/");
}

TEST(CatalogText, QueryValuesAndCaseFolding) {
    EXPECT_EQ(decode_query_value("dune+messiah%21%zz%4"), "dune messiah!%zz%4");
    EXPECT_EQ(fold_case("D\xC3\x9Cne \xC3\x89T\xC3\x89 \xD0\x96 \xCE\xA3 ABC"),
              "d\xC3\xBCne \xC3\xA9t\xC3\xA9 \xD0\xB6 \xCF\x83 abc");
    // Accents stay as typed: e and é are different letters.
    EXPECT_EQ(fold_case("\xC3\xA9"), "\xC3\xA9");
    EXPECT_NE(fold_case("e"), fold_case("\xC3\xA9"));
}

TEST(CatalogText, Rfc3339Times) {
    const std::vector<std::pair<int64_t, std::string>> rows = {
        {0, "1970-01-01T00:00:00Z"},
        {int64_t{1614834367} * 1000000000 + 999999999, "2021-03-04T05:06:07Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {int64_t{951782400} * 1000000000, "2000-02-29T00:00:00Z"},
    };
    for (const auto& [t, text] : rows) {
        std::string out;
        append_rfc3339(out, t);
        EXPECT_EQ(out, text);
    }
}

TEST(CatalogQuery, WhatIsAsked) {
    struct row {
        const char* query;
        catalog_ask ask;
        bool json;
        uint32_t page;
        listing_order order;
        bool search;
        const char* terms;
    };
    const row rows[] = {
        {"", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"opds", catalog_ask::feed, false, 0, listing_order::by_name, false, ""},
        {"opds2", catalog_ask::feed, true, 0, listing_order::by_name, false, ""},
        {"opds&page=3&order=newest", catalog_ask::feed, false, 3, listing_order::newest, false, ""},
        {"opds2&q=a+b%26c&page=2", catalog_ask::feed, true, 2, listing_order::by_name, true, "a b&c"},
        {"opds&unknown=1&order=other", catalog_ask::feed, false, 0, listing_order::by_name, false, ""},
        {"opds-search", catalog_ask::opensearch, false, 0, listing_order::by_name, false, ""},
        {"opds-page=12", catalog_ask::page, false, 0, listing_order::by_name, false, ""},
        // Not the catalog's: other first parameters, bad numbers.
        {"opdsx", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"x&opds", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"opds&page=", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"opds&page=-1", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"opds&page=9999999999", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"opds-page=", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
        {"opds-page=1x", catalog_ask::none, false, 0, listing_order::by_name, false, ""},
    };
    for (const row& r : rows) {
        catalog_query q = parse_catalog_query(r.query);
        EXPECT_EQ(q.ask, r.ask) << r.query;
        if (q.ask != catalog_ask::feed) continue;
        EXPECT_EQ(q.json, r.json) << r.query;
        EXPECT_EQ(q.page, r.page) << r.query;
        EXPECT_EQ(q.order, r.order) << r.query;
        EXPECT_EQ(q.search, r.search) << r.query;
        EXPECT_EQ(q.terms, r.terms) << r.query;
    }
    EXPECT_EQ(parse_catalog_query("opds-page=12").page_number, 12u);
}

TEST(CatalogQuery, AcceptPreference) {
    const std::pair<const char*, bool> rows[] = {
        {"application/opds+json", true},
        {"application/OPDS+JSON;q=0.9, application/atom+xml;q=0.8", true},
        {"application/atom+xml;q=0.5, application/opds+json", true},
        {"application/atom+xml, application/opds+json", false},
        {"application/opds+json;q=0", false},
        {"application/opds+json;q=0.5, */*", true},
        {"*/*", false},
        {"application/json", false},
        {"", false},
        {"application/opds+json ; q=0.001", true},
        {"application/opds+json;q=2", false},
    };
    for (const auto& [accept, json_preferred] : rows) EXPECT_EQ(accept_prefers_opds_json(accept), json_preferred) << accept;
    EXPECT_FALSE(accept_prefers_opds_json(nullptr));
}

TEST(CatalogListing, WhichFilesAreBooks) {
    const std::pair<const char*, const char*> rows[] = {
        {"a.epub", "application/epub+zip"}, {"A.EPUB", "application/epub+zip"},
        {"c.cbz", "application/vnd.comicbook+zip"}, {"d.pdf", "application/pdf"},
        {"m.mobi", "application/x-mobipocket-ebook"}, {"k.azw3", "application/vnd.amazon.ebook"},
        {"f.fb2", "application/x-fictionbook+xml"}, {"r.cbr", "application/vnd.comicbook-rar"},
        {"v.djvu", "image/vnd.djvu"}, {"notes.txt", nullptr}, {"cover.jpg", nullptr},
        {".epub", nullptr}, {"epub", nullptr}, {"a.epub.part", nullptr}, {"a.", nullptr},
    };
    for (const auto& [name, type] : rows) {
        book_format format;
        const char* got = book_type(name, &format);
        if (type == nullptr) {
            EXPECT_EQ(got, nullptr) << name;
        } else {
            ASSERT_NE(got, nullptr) << name;
            EXPECT_STREQ(got, type) << name;
        }
    }
}

listed_entry entry(const char* name, bool folder, int64_t mtime = 0, int64_t size = 1) {
    listed_entry e;
    e.name = name;
    e.folder = folder;
    e.mtime_ns = mtime;
    e.size = size;
    return e;
}

std::vector<std::string> names(const std::vector<listed_entry>& entries) {
    std::vector<std::string> out;
    for (const listed_entry& e : entries) out.push_back(e.name);
    return out;
}

TEST(CatalogListing, OrdersAreTotalAndFoldersComeFirst) {
    std::vector<listed_entry> entries = {
        entry("vol 10.pdf", false, 5), entry("Vol 2.pdf", false, 5), entry("zeta", true, 1),
        entry("vol 2.pdf", false, 9), entry("Alpha", true, 9), entry("vol 1.pdf", false, 1),
    };
    order_listing(entries, listing_order::by_name);
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"Alpha", "zeta", "vol 1.pdf", "Vol 2.pdf", "vol 2.pdf", "vol 10.pdf"}));
    order_listing(entries, listing_order::newest);
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"Alpha", "zeta", "vol 2.pdf", "Vol 2.pdf", "vol 10.pdf", "vol 1.pdf"}));
}

TEST(CatalogListing, PagesCoverEveryEntryOnce) {
    struct row {
        uint64_t total;
        uint32_t asked, page, pages, first, count;
    };
    const row rows[] = {
        {0, 1, 1, 1, 0, 0},       {1, 0, 1, 1, 0, 1},      {50, 1, 1, 1, 0, 50},
        {51, 2, 2, 2, 50, 1},     {120, 3, 3, 3, 100, 20}, {120, 4, 3, 3, 100, 20},
        {100000, 2000, 2000, 2000, 99950, 50},
    };
    for (const row& r : rows) {
        page_span span = page_of(r.total, r.asked);
        EXPECT_EQ(span.page, r.page);
        EXPECT_EQ(span.pages, r.pages);
        EXPECT_EQ(span.first, r.first);
        EXPECT_EQ(span.count, r.count);
    }
}

TEST(CatalogListing, TagChangesWithEveryListedFact) {
    std::vector<listed_entry> base = {entry("a.epub", false, 10, 100), entry("b", true, 20)};
    uint64_t tag = hash_listing(hash_seed, base);
    EXPECT_EQ(hash_listing(hash_seed, base), tag);
    auto changed = [&](auto change) {
        std::vector<listed_entry> copy = base;
        change(copy);
        return hash_listing(hash_seed, copy);
    };
    EXPECT_NE(changed([](auto& v) { v[0].size = 101; }), tag);
    EXPECT_NE(changed([](auto& v) { v[0].mtime_ns = 11; }), tag);
    EXPECT_NE(changed([](auto& v) { v[0].name = "a.epuB"; }), tag);
    EXPECT_NE(changed([](auto& v) { v[1].folder = false; }), tag);
    EXPECT_NE(changed([](auto& v) { v.pop_back(); }), tag);
    // Names that would run together without their ends.
    EXPECT_NE(hash_listing(hash_seed, {entry("ab", true), entry("c", true)}),
              hash_listing(hash_seed, {entry("a", true), entry("bc", true)}));
}

struct CatalogFolder : ::testing::Test {
    test_support::temp_dir dir{"shelfd-catalog"};
    std::string at(const std::string& name) { return dir.path() + "/" + name; }
    int open_dir(const std::string& name) { return open(at(name).c_str(), O_RDONLY | O_DIRECTORY); }
};

TEST_F(CatalogFolder, ListingKeepsBooksAndFoldersOnly) {
    mkdir(at("top").c_str(), 0755);
    for (const char* name : {"top/book.epub", "top/notes.txt", "top/.hidden.epub", "top/errors/e.pdf"}) {
        mkdir(at("top/errors").c_str(), 0755);
        test_support::write_file(at(name), "x");
    }
    mkdir(at("top/shelf").c_str(), 0755);
    mkdir(at("top/.trash").c_str(), 0755);
    mkfifo(at("top/pipe.pdf").c_str(), 0644);
    ASSERT_EQ(symlink("book.epub", at("top/link.epub").c_str()), 0);
    ASSERT_EQ(symlink(".", at("top/loop").c_str()), 0);
    ASSERT_EQ(symlink("gone.epub", at("top/dangling.epub").c_str()), 0);
    int fd = open_dir("top");
    ASSERT_GE(fd, 0);
    for (bool at_top : {true, false}) {
        for (bool examine_all : {true, false}) {
            std::vector<listed_entry> entries;
            ASSERT_TRUE(list_folder(fd, at_top, examine_all, entries));
            order_listing(entries, listing_order::by_name);
            std::vector<std::string> expected = {"shelf", "book.epub", "link.epub"};
            if (!at_top) expected.insert(expected.begin(), "errors");
            EXPECT_EQ(names(entries), expected);
            for (listed_entry& e : entries) {
                // Without examine_all only the link needed a stat to be listed.
                EXPECT_EQ(e.examined, examine_all || e.name == "link.epub") << e.name;
                ASSERT_TRUE(examine_entry(fd, e));
                if (!e.folder) {
                    EXPECT_EQ(e.size, 1);
                }
            }
        }
    }
    // An entry replaced by another kind since it was listed is not examined.
    listed_entry gone;
    gone.name = "shelf";
    EXPECT_FALSE(examine_entry(fd, gone));
    close(fd);
}

TEST_F(CatalogFolder, SearchWalkIsBoundedAndIgnoresLinkLoops) {
    std::string path = "deep";
    mkdir(at(path).c_str(), 0755);
    for (int i = 0; i < search_depth_max + 3; i++) {
        path += "/d";
        mkdir(at(path).c_str(), 0755);
        test_support::write_file(at(path + "/level" + std::to_string(i + 1) + ".pdf"), "x");
    }
    ASSERT_EQ(symlink("..", at("deep/d/up").c_str()), 0);
    int fd = open_dir("deep");
    std::vector<listed_entry> books;
    bool cut = false;
    collect_books(fd, false, books, &cut, monotonic_now_ms() + 10000);
    close(fd);
    EXPECT_TRUE(cut);
    // Folders down to the bound are read; none below it, none twice.
    EXPECT_EQ(books.size(), static_cast<size_t>(search_depth_max));
    std::set<std::string> found;
    for (const listed_entry& book : books) found.insert(book.name.substr(book.name.rfind('/') + 1));
    for (int level = 1; level <= search_depth_max; level++)
        EXPECT_EQ(found.count("level" + std::to_string(level) + ".pdf"), 1u) << level;

    fd = open_dir("deep");
    books.clear();
    cut = false;
    collect_books(fd, false, books, &cut, monotonic_now_ms() - 1);
    close(fd);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(books.empty());
}

TEST(CatalogSearch, EveryWordMustMatchSomewhere) {
    book_metadata meta;
    meta.title = "The \xC3\x89tranger";
    meta.creators = {{"Albert Camus", "", "aut"}};
    meta.series = "Cycle";
    const std::pair<const char*, bool> rows[] = {
        {"camus", true}, {"CAMUS \xC3\xA9tranger", true}, {"cycle folder", true}, {"etranger", false},
        {"camus missing", false}, {"", true}, {"   ", true},
    };
    for (const auto& [terms, matches] : rows)
        EXPECT_EQ(book_matches(split_words(terms), "folder/file.epub", meta), matches) << terms;
}

}  // namespace
