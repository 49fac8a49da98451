// Archive entries by URL through the real server (SHELFD_ARCHIVE_ENTRIES=1),
// on every ABI the suite runs the server for: a 5 GiB stored entry (a hole
// in a sparse ZIP64 archive) read by ranges around 4 GiB and at its end, an
// entry whose local header lies past 4 GiB sent as a gzip member, an empty
// deflated entry, a missing entry, and the same path without the setting. The bytes of every entry
// against Python's zipfile are the archive_entries suite's work.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "harness.h"
#include "zip_builder.h"

namespace {

constexpr int64_t five_gib = int64_t{5} << 30;
constexpr int64_t four_gib = int64_t{4} << 30;

// The bytes of the huge entry: the pattern where pieces were written (its
// first 100 bytes, the 100 before 4 GiB, its last 100), zeros elsewhere.
std::string huge_bytes(int64_t first, int64_t count) {
    std::string out;
    for (int64_t at = first; at < first + count; at++) {
        bool written = at < 100 || (at >= four_gib - 100 && at < four_gib) || at >= five_gib - 100;
        out += written ? test_support::offset_byte(static_cast<uint64_t>(at)) : '\0';
    }
    return out;
}

struct ArchiveEntries : ::testing::Test {
    static std::string dir;
    static server_process server;
    static int64_t huge_data_offset;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        test_support::zip_layout z = test_support::layout_zip(
            {{.name = "pages/huge.bin", .data = offset_bytes(0, 100), .hole = five_gib - 100, .zip64 = true},
             {.name = "text/after.xhtml", .data = "raw deflate", .method = 8, .size = 77, .crc32 = 0x04030201,
              .zip64 = true},
             {.name = "text/empty.xhtml", .data = "", .method = 8, .size = 0, .crc32 = 0, .zip64 = true}},
            {.zip64_end = true});
        // Bytes of the pattern around 4 GiB and at the end of the huge entry,
        // each at its offset inside the entry.
        huge_data_offset = z.data_offsets[0];
        for (int64_t at : {four_gib - 100, five_gib - 100})
            z.pieces.emplace_back(huge_data_offset + at, offset_bytes(static_cast<uint64_t>(at), 100));
        ASSERT_TRUE(test_support::write_zip(z, dir + "/comic.cbz"));
        // A comic still being downloaded: its first entry, no directory yet.
        test_support::zip_layout growing = test_support::layout_zip({{.name = "p1.jpg", .data = "JPEG"}});
        write_file(dir + "/growing.cbz", growing.bytes().substr(0, 40));
        ASSERT_TRUE(start_server_on(&server, dir, {{"SHELFD_ARCHIVE_ENTRIES", "1"}}));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
    http_answer get(const std::string& name, const std::string& headers = "", const std::string& method = "GET") {
        return http_exchange(server.port, get_request("/" + server.prefix + "/" + name, method, headers));
    }
};
std::string ArchiveEntries::dir;
server_process ArchiveEntries::server;
int64_t ArchiveEntries::huge_data_offset;

TEST_F(ArchiveEntries, RangesOfAStoredEntryPastFourGiB) {
    struct range_case {
        int64_t first, last;
    } cases[] = {{0, 99}, {four_gib - 100, four_gib - 1}, {four_gib - 50, four_gib + 49}, {five_gib - 100, five_gib - 1}};
    for (const range_case& c : cases) {
        std::string range = std::to_string(c.first) + "-" + std::to_string(c.last);
        http_answer answer = get("comic.cbz/pages/huge.bin", "Range: bytes=" + range + "\r\n");
        EXPECT_EQ(answer.status_line, "HTTP/1.1 206 Partial content") << range;
        EXPECT_EQ(answer.header("Content-Range"), "bytes " + range + "/" + std::to_string(five_gib));
        EXPECT_EQ(answer.body, huge_bytes(c.first, c.last - c.first + 1)) << range;
    }
    http_answer head = get("comic.cbz/pages/huge.bin", "", "HEAD");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(five_gib));
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.body, "");
    // A suffix range counts from the entry's end, not the archive's.
    http_answer suffix = get("comic.cbz/pages/huge.bin", "Range: bytes=-10\r\n");
    EXPECT_EQ(suffix.body, huge_bytes(five_gib - 10, 10));
}

TEST_F(ArchiveEntries, DeflatedEntryPastFourGiBIsAGzipMember) {
    http_answer answer = get("comic.cbz/text/after.xhtml");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
    EXPECT_EQ(answer.header("Content-Type"), "application/xhtml+xml");
    std::string member = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + "raw deflate" +
                         std::string("\x01\x02\x03\x04\x4d\0\0\0", 8);
    EXPECT_EQ(answer.body, member);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(member.size()));
    // The entry's tag carries its local header's offset, past 4 GiB.
    std::string tag = answer.header("ETag");
    std::string offset = tag.substr(tag.rfind('-') + 1);
    EXPECT_GT(std::stoll(offset.substr(0, offset.size() - 1), nullptr, 16), five_gib);
    http_answer again = get("comic.cbz/text/after.xhtml", "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(again.status_line, "HTTP/1.1 304 Not Modified");
}

// A deflated entry of no compressed bytes (as some writers store an empty
// file) is still a valid gzip member: an empty final deflate block between
// header and trailer, which strict decoders insist on.
TEST_F(ArchiveEntries, EmptyDeflatedEntryIsAValidMember) {
    http_answer answer = get("comic.cbz/text/empty.xhtml");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
    std::string member = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + std::string("\x03\x00", 2) +
                         std::string(8, '\0');
    EXPECT_EQ(answer.body, member);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(member.size()));
    EXPECT_EQ(get("comic.cbz/text/empty.xhtml", "", "HEAD").header("Content-Length"), std::to_string(member.size()));
}

// Every answer from an entry turns a book's scripts off where a browser
// renders it; the archive itself, as a plain file, keeps its answer.
TEST_F(ArchiveEntries, EntriesCarryAPolicyWithoutScripts) {
    const std::string policy = "script-src 'none'; object-src 'none'";
    http_answer deflated = get("comic.cbz/text/after.xhtml");
    http_answer stored = get("comic.cbz/pages/huge.bin", "Range: bytes=0-9\r\n");
    http_answer head = get("comic.cbz/pages/huge.bin", "", "HEAD");
    http_answer current = get("comic.cbz/text/after.xhtml", "If-None-Match: " + deflated.header("ETag") + "\r\n");
    for (const http_answer* answer : {&deflated, &stored, &head, &current})
        EXPECT_EQ(answer->header("Content-Security-Policy"), policy) << answer->status_line;
    EXPECT_EQ(current.status_line, "HTTP/1.1 304 Not Modified");
    http_answer archive = get("comic.cbz", "", "HEAD");
    EXPECT_EQ(archive.status_line, "HTTP/1.1 200 Ok");
    EXPECT_FALSE(archive.has_header("Content-Security-Policy"));
}

TEST_F(ArchiveEntries, MissingEntryAndNoSetting) {
    EXPECT_EQ(get("comic.cbz/pages/none.jpg").status_line, "HTTP/1.1 404 Not Found");
    // A file that cannot be read as an archive has no entries: a path past
    // it is not found, while its own name still gets the whole file.
    EXPECT_EQ(get("growing.cbz/p1.jpg").status_line, "HTTP/1.1 404 Not Found");
    for (const char* whole : {"growing.cbz", "growing.cbz/"}) {
        http_answer answer = get(whole);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << whole;
        EXPECT_EQ(answer.body.size(), 40u) << whole;
    }
    server_process plain;
    ASSERT_TRUE(start_server_on(&plain, dir));
    http_answer whole = http_exchange(plain.port, get_request("/" + plain.prefix + "/comic.cbz/text/after.xhtml", "HEAD"));
    stop_server(&plain);
    EXPECT_EQ(whole.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(whole.header("Content-Type"), "application/vnd.comicbook+zip");
    EXPECT_EQ(whole.header("Content-Encoding"), "");
}

}  // namespace
