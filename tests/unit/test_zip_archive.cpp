// The archive reader: entries found where they lie, with their sizes and
// CRC-32; every kind of broken or hostile archive refused; 64-bit offsets
// past 4 GiB; large directories read in pieces; the gzip framing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.h"
#include "file/zip_archive.h"
#include "response/gzip_member.h"
#include "support.h"
#include "zip_builder.h"

using namespace shelfd;
using test_support::layout_zip;
using test_support::patch;
using test_support::zip_item;
using test_support::zip_layout;
using test_support::zip_options;

namespace {

const char* lookup_name(zip_lookup result) {
    switch (result) {
    case zip_lookup::found: return "found";
    case zip_lookup::absent: return "absent";
    case zip_lookup::not_archive: return "not_archive";
    }
    return "?";
}

class ZipArchiveTest : public ::testing::Test {
protected:
    test_support::temp_dir dir{"shelfd-zip"};
    int serial = 0;

    // Looks name up in an archive of the given bytes.
    zip_lookup lookup(const std::string& bytes, const char* name, zip_entry& entry) {
        std::string path = dir / ("a" + std::to_string(serial++) + ".zip");
        test_support::write_file(path, bytes);
        return lookup_file(path, name, entry);
    }
    zip_lookup lookup_file(const std::string& path, const char* name, zip_entry& entry) {
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        struct stat st {};
        EXPECT_EQ(fstat(fd.get(), &st), 0);
        zip_lookup result = find_zip_entry(fd.get(), st.st_size, name, entry);
        // The reader never moves the descriptor's offset.
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
        return result;
    }
};

// Checks that entry describes item i of z.
void expect_entry(const zip_entry& entry, const zip_layout& z, const zip_item& item, size_t i,
                  const std::string& note) {
    int64_t stored = static_cast<int64_t>(item.data.size()) + item.hole;
    EXPECT_EQ(static_cast<int>(entry.method), item.method) << note;
    EXPECT_EQ(entry.header_offset, z.header_offsets[i]) << note;
    EXPECT_EQ(entry.data_offset, z.data_offsets[i]) << note;
    EXPECT_EQ(entry.compressed_size, stored) << note;
    EXPECT_EQ(entry.size, item.size >= 0 ? item.size : stored) << note;
    EXPECT_EQ(entry.crc32, item.crc32) << note;
}

TEST_F(ZipArchiveTest, FindsEveryKindOfEntry) {
    struct archive_case {
        const char* note;
        std::vector<zip_item> items;
        zip_options options;
    };
    std::string comment_with_signature = "PK\x05\x06 a comment that looks like an end record";
    const std::vector<archive_case> cases = {
        {"stored and deflated",
         {{.name = "mimetype", .data = "application/epub+zip"},
          {.name = "OEBPS/ch1.xhtml", .data = "\x01\x02\x03", .method = 8, .size = 4000, .crc32 = 0xCAFEF00D}},
         {}},
        {"empty entries",
         {{.name = "empty.txt", .data = "", .crc32 = 0}, {.name = "empty.bin", .data = "\x03\x00", .method = 8, .size = 0}},
         {}},
        {"data descriptors",
         {{.name = "a.txt", .data = "first", .descriptor = true},
          {.name = "b.txt", .data = "zz", .method = 8, .size = 90, .descriptor = true}},
         {}},
        {"ZIP64 fields everywhere",
         {{.name = "big/one.jpg", .data = "0123456789", .zip64 = true},
          {.name = "two.css", .data = "abc", .method = 8, .size = 7, .zip64 = true, .descriptor = true}},
         {.zip64_end = true}},
        {"an archive comment", {{.name = "x", .data = "y"}}, {.comment = "made by hand"}},
        {"a comment holding the end record's signature", {{.name = "x", .data = "y"}},
         {.comment = comment_with_signature}},
        {"the longest comment", {{.name = "x", .data = "y"}}, {.comment = std::string(65535, 'c')}},
        {"UTF-8 and spaces in names",
         {{.name = "Ch\xC3\xA4pter 1/p\xC3\xA1gina 01.png", .data = "png", .flags = 0x800},
          {.name = "a b/c d.html", .data = "html"}},
         {}},
        {"bytes before the first entry", {{.name = "x", .data = "y"}}, {.prefix = "#!/bin/sh\nexit 0\n"}},
        {"foreign extra fields",
         {{.name = "t.txt", .data = "t", .extra = std::string("\x55\x54\x05\x00\x03\x00\x00\x00\x00", 9)}},
         {}},
    };
    for (const archive_case& c : cases) {
        zip_layout z = layout_zip(c.items, c.options);
        std::string bytes = z.bytes();
        for (size_t i = 0; i < c.items.size(); i++) {
            zip_entry entry;
            zip_lookup result = lookup(bytes, c.items[i].name.c_str(), entry);
            ASSERT_EQ(result, zip_lookup::found) << c.note << ": " << c.items[i].name;
            expect_entry(entry, z, c.items[i], i, std::string(c.note) + ": " + c.items[i].name);
            // The stored bytes lie where the entry says.
            EXPECT_EQ(bytes.substr(static_cast<size_t>(entry.data_offset), c.items[i].data.size()), c.items[i].data)
                << c.note;
        }
        zip_entry entry;
        EXPECT_EQ(lookup(bytes, "not/there.txt", entry), zip_lookup::absent) << c.note;
    }
}

TEST_F(ZipArchiveTest, AbsentEntries) {
    struct absent_case {
        const char* note;
        std::vector<zip_item> items;
        const char* name;
        // Damage done to the laid-out bytes that the layout cannot express.
        std::function<void(std::string&, const zip_layout&)> damage = nullptr;
    };
    const std::vector<absent_case> cases = {
        {"a directory entry", {{.name = "OEBPS/", .data = ""}}, "OEBPS/"},
        {"the directory without its slash", {{.name = "OEBPS/", .data = ""}}, "OEBPS"},
        {"a prefix of a name", {{.name = "OEBPS/ch1.xhtml", .data = "x"}}, "OEBPS/ch1"},
        {"a longer name", {{.name = "ch1", .data = "x"}}, "ch1.xhtml"},
        {"case differs", {{.name = "Cover.jpg", .data = "x"}}, "cover.jpg"},
        {"encrypted", {{.name = "secret.txt", .data = "xxxxxxxxxxxx", .flags = 1}}, "secret.txt"},
        {"strong encryption", {{.name = "secret.txt", .data = "x", .flags = 1 << 6}}, "secret.txt"},
        {"masked local header", {{.name = "secret.txt", .data = "x", .flags = 1 << 13}}, "secret.txt"},
        {"bzip2", {{.name = "b.txt", .data = "BZh", .method = 12, .size = 50}}, "b.txt"},
        {"deflate64", {{.name = "b.txt", .data = "x", .method = 9, .size = 50}}, "b.txt"},
        {"stored with two sizes", {{.name = "s.txt", .data = "abc", .size = 4}}, "s.txt"},
        {"listed twice", {{.name = "twice", .data = "a"}, {.name = "twice", .data = "b"}}, "twice"},
        {"local header names another file", {{.name = "a.txt", .data = "a", .local_name = "b.txt"}}, "a.txt"},
        {"a dot-dot name", {{.name = "a/../b", .data = "a"}}, "a/../b"},
        {"a dot name", {{.name = "./b", .data = "a"}}, "./b"},
        {"a name from the root", {{.name = "/etc/passwd", .data = "a"}}, "/etc/passwd"},
        {"a doubled slash", {{.name = "a//b", .data = "a"}}, "a//b"},
        {"a backslash", {{.name = "a\\b", .data = "a"}}, "a\\b"},
        {"a control byte", {{.name = "a\x01" "b", .data = "a"}}, "a\x01" "b"},
        {"extra field running past its record",
         {{.name = "e", .data = "a", .extra = std::string("\x55\x54\x09\x00\x03", 5)}}, "e"},
        {"ZIP64 field too short for what it owes",
         {{.name = "z", .data = "a", .zip64 = true, .extra = ""}}, "z",
         // The ZIP64 field keeps 16 of its 24 bytes.
         [](std::string& b, const zip_layout& z) { patch(b, z.record_offsets[0] + 46 + 1 + 2, 16, 2); }},
        {"empty name", {{.name = "", .data = "a"}}, ""},
    };
    for (const absent_case& c : cases) {
        std::vector<zip_item> items = c.items;
        items.push_back({.name = "other.txt", .data = "fine"});
        zip_layout z = layout_zip(items);
        std::string bytes = z.bytes();
        if (c.damage) c.damage(bytes, z);
        zip_entry entry;
        EXPECT_EQ(lookup(bytes, c.name, entry), zip_lookup::absent) << c.note;
        // The archive itself stays readable.
        EXPECT_EQ(lookup(bytes, "other.txt", entry), zip_lookup::found) << c.note;
    }
}

// One field of a sound two-entry archive broken at a time.
TEST_F(ZipArchiveTest, RefusesBrokenStructure) {
    const std::vector<zip_item> items = {{.name = "first.txt", .data = "0123456789"},
                                         {.name = "second.txt", .data = "abcdefghij", .method = 8, .size = 30}};
    const zip_layout z = layout_zip(items);
    const int64_t first = z.record_offsets[0], second = z.record_offsets[1], end = z.end_offset;
    struct broken_case {
        const char* note;
        std::function<void(std::string&)> damage;
        const char* name;
        zip_lookup expected;
    };
    const std::vector<broken_case> cases = {
        {"no end record", [&](std::string& b) { b[static_cast<size_t>(end)] = 'X'; }, "first.txt",
         zip_lookup::not_archive},
        {"comment length past the end", [&](std::string& b) { patch(b, end + 20, 1, 2); }, "first.txt",
         zip_lookup::not_archive},
        {"cut in the end record", [&](std::string& b) { b.resize(b.size() - 1); }, "first.txt",
         zip_lookup::not_archive},
        {"directory offset one early", [&](std::string& b) { patch(b, end + 16, static_cast<uint64_t>(first - 1), 4); },
         "first.txt", zip_lookup::not_archive},
        {"directory size one short", [&](std::string& b) { patch(b, end + 12, static_cast<uint64_t>(end - first - 1), 4); },
         "first.txt", zip_lookup::not_archive},
        {"directory offset past the file", [&](std::string& b) { patch(b, end + 16, 0xFFFFFF00, 4); }, "first.txt",
         zip_lookup::not_archive},
        {"directory size past the file", [&](std::string& b) { patch(b, end + 12, 0xFFFFFF00, 4); }, "first.txt",
         zip_lookup::not_archive},
        {"one entry fewer than the records", [&](std::string& b) { patch(b, end + 8, 1, 2), patch(b, end + 10, 1, 2); },
         "first.txt", zip_lookup::not_archive},
        {"one entry more than the records", [&](std::string& b) { patch(b, end + 8, 3, 2), patch(b, end + 10, 3, 2); },
         "first.txt", zip_lookup::not_archive},
        {"entry counts disagree", [&](std::string& b) { patch(b, end + 8, 1, 2); }, "first.txt",
         zip_lookup::not_archive},
        {"a record's signature", [&](std::string& b) { b[static_cast<size_t>(second)] = 'Q'; }, "first.txt",
         zip_lookup::not_archive},
        {"a name running past the directory", [&](std::string& b) { patch(b, second + 28, 0x4000, 2); }, "first.txt",
         zip_lookup::not_archive},
        {"a comment running past the directory", [&](std::string& b) { patch(b, second + 32, 1, 2); }, "first.txt",
         zip_lookup::not_archive},
        {"local header's signature", [&](std::string& b) { b[static_cast<size_t>(z.header_offsets[0])] = 'Q'; },
         "first.txt", zip_lookup::absent},
        {"local header's method", [&](std::string& b) { patch(b, z.header_offsets[0] + 8, 8, 2); }, "first.txt",
         zip_lookup::absent},
        {"local header says encrypted", [&](std::string& b) { patch(b, z.header_offsets[0] + 6, 1, 2); }, "first.txt",
         zip_lookup::absent},
        {"local name longer", [&](std::string& b) { patch(b, z.header_offsets[0] + 26, 10, 2); }, "first.txt",
         zip_lookup::absent},
        {"local extra running into the directory",
         [&](std::string& b) { patch(b, z.header_offsets[1] + 28, 0xFFFF, 2); }, "second.txt", zip_lookup::absent},
        {"data overlapping the directory", [&](std::string& b) { patch(b, second + 20, 11, 4); }, "second.txt",
         zip_lookup::absent},
        {"data reaching just to the directory", [&](std::string& b) { patch(b, second + 20, 10, 4); }, "second.txt",
         zip_lookup::found},
        {"local header at the directory", [&](std::string& b) { patch(b, first + 42, static_cast<uint64_t>(first), 4); },
         "first.txt", zip_lookup::absent},
        {"local header past the file", [&](std::string& b) { patch(b, first + 42, 0xFFFFFFF0, 4); }, "first.txt",
         zip_lookup::absent},
        {"local header pointing at the other entry's",
         [&](std::string& b) { patch(b, first + 42, static_cast<uint64_t>(z.header_offsets[1]), 4); }, "first.txt",
         zip_lookup::absent},
        {"a size of 0xFFFFFFFF without ZIP64", [&](std::string& b) { patch(b, second + 24, 0xFFFFFFFF, 4); },
         "second.txt", zip_lookup::absent},
    };
    for (const broken_case& c : cases) {
        std::string bytes = z.bytes();
        c.damage(bytes);
        zip_entry entry;
        zip_lookup result = lookup(bytes, c.name, entry);
        EXPECT_EQ(result, c.expected) << c.note << ": got " << lookup_name(result);
    }
}

// The bounds on the directory: an archive just within each is read, one
// just past it is refused although it is sound.
TEST_F(ZipArchiveTest, DirectoryBounds) {
    auto entries_archive = [](size_t count) {
        std::vector<zip_item> items(count);
        for (size_t i = 0; i < count; i++) items[i] = {.name = "e" + std::to_string(i), .data = ""};
        return items;
    };
    // Records carrying the longest comment, as holes: few records make a
    // large directory.
    constexpr int64_t record_size = 46 + 5 + 65535;
    auto large_archive = [](size_t count) {
        std::vector<zip_item> items(count);
        for (size_t i = 0; i < count; i++) {
            char name[24];  // "l" and four digits: i stays below 10,000
            snprintf(name, sizeof name, "l%04zu", i);
            items[i] = {.name = name, .data = "", .record_comment = 65535};
        }
        return items;
    };
    size_t within = static_cast<size_t>(zip_directory_max / record_size);
    struct bound_case {
        const char* note;
        std::vector<zip_item> items;
        zip_lookup expected;
    };
    const std::vector<bound_case> cases = {
        {"entries at the bound", entries_archive(zip_entries_max), zip_lookup::found},
        {"one entry past the bound", entries_archive(zip_entries_max + 1), zip_lookup::not_archive},
        {"directory size within the bound", large_archive(within), zip_lookup::found},
        {"directory size past the bound", large_archive(within + 1), zip_lookup::not_archive},
    };
    for (const bound_case& c : cases) {
        zip_layout z = layout_zip(c.items, {.zip64_end = true});
        std::string path = dir / "bound.zip";
        ASSERT_TRUE(test_support::write_zip(z, path));
        zip_entry entry;
        EXPECT_EQ(lookup_file(path, c.items.back().name.c_str(), entry), c.expected) << c.note;
    }
}

// A stored entry of 5 GiB as a hole, and a second entry after it whose
// header offset only a ZIP64 field can hold: every offset must stay 64-bit.
TEST_F(ZipArchiveTest, EntriesPastFourGiB) {
    constexpr int64_t five_gib = int64_t{5} << 30;
    const std::vector<zip_item> items = {
        {.name = "huge.bin", .data = "head", .hole = five_gib, .zip64 = true},
        {.name = "after.txt", .data = "tail bytes", .zip64 = true},
        {.name = "inflates-big.bin", .data = "x", .method = 8, .size = int64_t{6} << 30, .zip64 = true},
    };
    zip_layout z = layout_zip(items, {.zip64_end = true});
    std::string path = dir / "huge.zip";
    ASSERT_TRUE(test_support::write_zip(z, path));
    for (size_t i = 0; i < items.size(); i++) {
        zip_entry entry;
        ASSERT_EQ(lookup_file(path, items[i].name.c_str(), entry), zip_lookup::found) << items[i].name;
        expect_entry(entry, z, items[i], i, items[i].name);
    }
    EXPECT_GT(z.header_offsets[1], five_gib);
}

// Far more directory than one piece of the reader: records cross every
// piece boundary, and the first, the last and a spread of names are found.
TEST_F(ZipArchiveTest, TenThousandEntries) {
    std::vector<zip_item> items;
    for (int i = 0; i < 10000; i++) {
        // Names of changing length, so records fall on every alignment.
        std::string name = "pages/" + std::string(static_cast<size_t>(i % 37), 'p') + std::to_string(i) + ".jpg";
        items.push_back({.name = name, .data = std::to_string(i), .crc32 = static_cast<uint32_t>(i)});
    }
    zip_layout z = layout_zip(items);
    ASSERT_GT(z.end_offset - z.directory_offset, 2 * 256 * 1024);
    std::string path = dir / "many.zip";
    ASSERT_TRUE(test_support::write_zip(z, path));
    for (size_t i = 0; i < items.size(); i += (i < 9990 ? 197 : 1)) {
        zip_entry entry;
        ASSERT_EQ(lookup_file(path, items[i].name.c_str(), entry), zip_lookup::found) << items[i].name;
        expect_entry(entry, z, items[i], i, items[i].name);
    }
    zip_entry entry;
    EXPECT_EQ(lookup_file(path, "pages/missing.jpg", entry), zip_lookup::absent);
}

TEST_F(ZipArchiveTest, NotArchives) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"shorter than an end record", "PK\x05\x06"},
        {"plain text", std::string(100000, 'a')},
        {"an end record alone, claiming a directory before the file",
         std::string("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\0\0\0\0\0\0", 22)},
    };
    for (const auto& [note, bytes] : cases) {
        zip_entry entry;
        EXPECT_EQ(lookup(bytes, "a", entry), zip_lookup::not_archive) << note;
    }
    // An archive with no entries is an archive without the name.
    zip_entry entry;
    EXPECT_EQ(lookup(layout_zip({}).bytes(), "a", entry), zip_lookup::absent);
    EXPECT_EQ(find_zip_entry(-1, 100, "a", entry), zip_lookup::not_archive);
}

TEST(ZipNames, Validity) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"OEBPS/ch1.xhtml", true},
        {"a b/c d.png", true},
        {"\xC3\xA4/\xE2\x82\xAC.txt", true},
        {".hidden/..x/x..", true},
        {"...", true},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {".", false},
        {"..", false},
        {"a/./b", false},
        {"a/../b", false},
        {"a/..", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\x7f", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(zip_name_valid(name.data(), name.size()), valid) << "\"" << name << "\"";
}

TEST(GzipFraming, HeaderAndTrailer) {
    unsigned char header[gzip_header_size];
    format_gzip_header(header);
    const unsigned char expected_header[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof header),
              std::string(reinterpret_cast<const char*>(expected_header), sizeof expected_header));

    struct trailer_case {
        uint32_t crc;
        int64_t size;
        std::string bytes;
    };
    const std::vector<trailer_case> cases = {
        {0, 0, std::string(8, '\0')},
        {0x04030201, 0x08070605, "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {0xFFFFFFFF, 0xFFFFFFFF, std::string(8, '\xff')},
        {0xCBF43926, (int64_t{5} << 32) + 3, std::string("\x26\x39\xf4\xcb\x03\0\0\0", 8)},  // size modulo 2^32
    };
    for (const trailer_case& c : cases) {
        unsigned char trailer[gzip_trailer_size];
        format_gzip_trailer(c.crc, c.size, trailer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(trailer), sizeof trailer), c.bytes) << c.size;
    }
}

// The frame of a stream: the header alone before it, or with the empty
// deflate stream when it has no bytes; the trailer after it.
TEST(GzipFraming, FrameOfAStream) {
    const std::string header("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    struct frame_case {
        int64_t stream_size;
        std::string head;
    } cases[] = {{300, header}, {1, header}, {0, header + std::string("\x03\x00", 2)}};
    for (const frame_case& c : cases) {
        gzip_frame frame = frame_gzip_member(c.stream_size, 0x04030201, 0x08070605);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.head), static_cast<size_t>(frame.head_length)), c.head)
            << c.stream_size;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.tail), static_cast<size_t>(frame.tail_length)),
                  "\x01\x02\x03\x04\x05\x06\x07\x08");
    }
}

}  // namespace
