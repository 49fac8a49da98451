// The inflate decoder and what reads ZIP entries with it: exact output for
// every block type, the output limit as a hard stop (bombs), cut and broken
// streams as results, the CRC-32 and declared size checked, and the entry
// listing a comic's page list is built from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.h"
#include "deflate_writer.h"
#include "file/inflate.h"
#include "file/zip_archive.h"
#include "support.h"
#include "zip_builder.h"

using namespace shelfd;
using test_support::copy;
using test_support::deflate_writer;
using test_support::lit;

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct inflated {
    inflate_status status;
    std::string out;
    size_t input_used;
};

// Inflates into a buffer of capacity bytes followed by guard bytes that must
// stay untouched.
inflated run(const std::string& stream, size_t capacity) {
    std::vector<unsigned char> out(capacity + 64, 0xA5);
    inflate_result r = inflate_raw(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), out.data(), capacity);
    for (size_t i = capacity; i < out.size(); i++) EXPECT_EQ(out[i], 0xA5) << "written past the capacity at " << i;
    EXPECT_LE(r.output_length, capacity);
    EXPECT_LE(r.input_used, stream.size());
    return {r.status, std::string(reinterpret_cast<char*>(out.data()), r.output_length), r.input_used};
}

const char* status_name(inflate_status s) {
    switch (s) {
    case inflate_status::done: return "done";
    case inflate_status::output_full: return "output_full";
    case inflate_status::input_end: return "input_end";
    case inflate_status::bad_data: return "bad_data";
    }
    return "?";
}

TEST(Inflate, DecodesEveryBlockType) {
    std::string repeated;
    for (int i = 0; i < 4; i++) repeated += "hello, hello, hello, world! ";
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);

    deflate_writer stored;  // two stored blocks, an empty one between, then a fixed one
    stored.stored_block(big.substr(0, 65535), false);
    stored.stored_block("", false);
    stored.stored_block(big.substr(65535), false);
    stored.literal_block("tail", true);

    deflate_writer overlapping;  // "ab" then a copy of 10 from 2 back: overlapping source
    overlapping.fixed_block({lit('a'), lit('b'), copy(10, 2), lit('!'), copy(258, 13), copy(3, 1)}, true);
    std::string overlapped = "ab";
    for (int i = 0; i < 10; i++) overlapped += overlapped[overlapped.size() - 2];
    overlapped += "!";
    for (int i = 0; i < 258; i++) overlapped += overlapped[overlapped.size() - 13];
    for (int i = 0; i < 3; i++) overlapped += overlapped.back();

    deflate_writer far;  // a copy from the longest distance
    std::string far_text = big.substr(0, 40000);
    far.stored_block(far_text, false);
    far.fixed_block({copy(100, 32768)}, true);
    std::string far_out = far_text + far_text.substr(40000 - 32768, 100);

    struct stream_case {
        const char* note;
        std::string stream;
        std::string expected;
    };
    const std::vector<stream_case> cases = {
        // zlib level 9: a dynamic-Huffman block.
        {"dynamic (zlib)", from_hex("cb48cdc9c9d751c840a1caf38b725214d104a9230700"), repeated},
        {"empty fixed block", from_hex("0300"), ""},
        {"stored blocks", stored.bytes(), big + "tail"},
        {"overlapping copies", overlapping.bytes(), overlapped},
        {"distance 32768", far.bytes(), far_out},
    };
    for (const stream_case& c : cases) {
        inflated r = run(c.stream, c.expected.size() + 100);
        EXPECT_EQ(status_name(r.status), std::string("done")) << c.note;
        EXPECT_EQ(r.out, c.expected) << c.note;
        EXPECT_EQ(r.input_used, c.stream.size()) << c.note;
        // Exactly the right room is enough; one byte less is output_full
        // with every byte that fits written.
        EXPECT_EQ(run(c.stream, c.expected.size()).status, inflate_status::done) << c.note;
        if (!c.expected.empty()) {
            inflated short_of = run(c.stream, c.expected.size() - 1);
            EXPECT_EQ(status_name(short_of.status), std::string("output_full")) << c.note;
            EXPECT_EQ(short_of.out, c.expected.substr(0, c.expected.size() - 1)) << c.note;
        }
        // Every cut of the stream ends without a result of done.
        for (size_t cut = 0; cut < c.stream.size(); cut += 1 + cut / 64) {
            inflated r2 = run(c.stream.substr(0, cut), c.expected.size());
            EXPECT_NE(r2.status, inflate_status::done) << c.note << " cut at " << cut;
        }
    }
}

TEST(Inflate, StopsABombAtTheLimit) {
    // 4000 copies of 258 bytes: about 1 MiB from about 4 KiB of input.
    std::vector<test_support::deflate_token> tokens = {lit('x')};
    for (int i = 0; i < 4000; i++) tokens.push_back(copy(258, 1));
    deflate_writer bomb;
    bomb.fixed_block(tokens, true);
    inflated r = run(bomb.bytes(), 5000);
    EXPECT_EQ(r.status, inflate_status::output_full);
    EXPECT_EQ(r.out, std::string(5000, 'x'));
}

TEST(Inflate, RefusesBrokenStreams) {
    deflate_writer reserved;
    reserved.bits(1, 1);
    reserved.bits(3, 2);  // block type 3
    reserved.bits(0, 16);
    deflate_writer bad_nlen;
    bad_nlen.stored_block("abc", true, 1);
    deflate_writer too_far;
    too_far.fixed_block({lit('a'), lit('b'), copy(3, 3)}, true);
    deflate_writer too_many_lengths;  // HLIT of 287 codes
    too_many_lengths.bits(1, 1);
    too_many_lengths.bits(2, 2);
    too_many_lengths.bits(30, 5);
    too_many_lengths.bits(0, 5);
    too_many_lengths.bits(0, 4);
    too_many_lengths.bits(0, 32);
    deflate_writer incomplete_code_lengths;  // a code-length code of one 1-bit code
    incomplete_code_lengths.bits(1, 1);
    incomplete_code_lengths.bits(2, 2);
    incomplete_code_lengths.bits(0, 5);
    incomplete_code_lengths.bits(0, 5);
    incomplete_code_lengths.bits(0, 4);  // four code-length codes: 16, 17, 18, 0
    incomplete_code_lengths.bits(0, 9);
    incomplete_code_lengths.bits(1, 3);
    incomplete_code_lengths.bits(0, 32);
    deflate_writer fixed_distance_30;  // distance symbol 30 has a fixed code but no meaning
    fixed_distance_30.fixed_block({lit('a')}, false);
    fixed_distance_30.bits(1, 1);
    fixed_distance_30.bits(1, 2);
    fixed_distance_30.bits(0b1000000, 7);  // length symbol 257: code 0000001, first bit first
    fixed_distance_30.bits(0b01111, 5);    // distance code 11110 (30), reversed
    fixed_distance_30.bits(0, 16);

    struct bad_case {
        const char* note;
        std::string stream;
    };
    const std::vector<bad_case> cases = {
        {"block type 3", reserved.bytes()},
        {"stored NLEN", bad_nlen.bytes()},
        {"distance before the start", too_far.bytes()},
        {"287 length codes", too_many_lengths.bytes()},
        {"incomplete code-length code", incomplete_code_lengths.bytes()},
        {"distance symbol 30", fixed_distance_30.bytes()},
    };
    for (const bad_case& c : cases) EXPECT_EQ(status_name(run(c.stream, 1000).status), std::string("bad_data")) << c.note;
    EXPECT_EQ(run("", 10).status, inflate_status::input_end);
}

TEST(Inflate, Crc32) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_update(0, reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0xCBF43926u);
    uint32_t split = crc32_update(0, reinterpret_cast<const unsigned char*>(check.data()), 4);
    EXPECT_EQ(crc32_update(split, reinterpret_cast<const unsigned char*>(check.data() + 4), 5), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

uint32_t crc_of(const std::string& s) {
    return crc32_update(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

class ZipEntryReadTest : public ::testing::Test {
protected:
    test_support::temp_dir dir{"shelfd-zipread"};
    int serial = 0;

    std::string write(const std::vector<test_support::zip_item>& items) {
        std::string path = dir / ("a" + std::to_string(serial++) + ".zip");
        test_support::write_file(path, test_support::layout_zip(items).bytes());
        return path;
    }
    zip_read read(const std::string& path, const char* name, size_t capacity, std::string& out) {
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        fstat(fd.get(), &st);
        zip_entry entry;
        EXPECT_EQ(find_zip_entry(fd.get(), st.st_size, name, entry), zip_lookup::found) << name;
        std::vector<unsigned char> buffer(capacity + 16, 0xA5);
        size_t length = 99;
        zip_read r = read_zip_entry(fd.get(), entry, buffer.data(), capacity, length);
        for (size_t i = capacity; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xA5) << name;
        out.assign(reinterpret_cast<char*>(buffer.data()), r == zip_read::ok ? length : 0);
        if (r != zip_read::ok) {
            EXPECT_EQ(length, 0u) << name;
        }
        return r;
    }
};

TEST_F(ZipEntryReadTest, ReadsStoredAndDeflatedEntriesChecked) {
    std::string text = "<package>some text, some text, some text</package>";
    deflate_writer d;
    d.literal_block(text.substr(0, 20), false);
    d.stored_block(text.substr(20), true);
    std::vector<test_support::deflate_token> tokens = {lit('x')};
    for (int i = 0; i < 100; i++) tokens.push_back(copy(258, 1));
    deflate_writer bomb;
    bomb.fixed_block(tokens, true);
    std::string bomb_out(1 + 100 * 258, 'x');

    using test_support::zip_item;
    std::vector<zip_item> items(6);
    items[0] = {.name = "stored.xml", .data = text, .crc32 = crc_of(text)};
    items[1] = {.name = "deflated.xml", .data = d.bytes(), .method = 8, .size = static_cast<int64_t>(text.size()), .crc32 = crc_of(text)};
    items[2] = {.name = "bad-crc.xml", .data = d.bytes(), .method = 8, .size = static_cast<int64_t>(text.size()), .crc32 = crc_of(text) ^ 1};
    // Declares 100 bytes, inflates to 25,801: stopped at the declared size.
    items[3] = {.name = "bomb.xml", .data = bomb.bytes(), .method = 8, .size = 100, .crc32 = crc_of(bomb_out.substr(0, 100))};
    // Declares more than it inflates to.
    items[4] = {.name = "short.xml", .data = d.bytes(), .method = 8, .size = static_cast<int64_t>(text.size()) + 1, .crc32 = crc_of(text)};
    items[5] = {.name = "stored-bad-crc.xml", .data = text, .crc32 = 7};
    std::string path = write(items);

    std::string out;
    EXPECT_EQ(read(path, "stored.xml", 1000, out), zip_read::ok);
    EXPECT_EQ(out, text);
    EXPECT_EQ(read(path, "deflated.xml", text.size(), out), zip_read::ok);
    EXPECT_EQ(out, text);
    EXPECT_EQ(read(path, "deflated.xml", text.size() - 1, out), zip_read::too_large);
    EXPECT_EQ(read(path, "stored.xml", text.size() - 1, out), zip_read::too_large);
    EXPECT_EQ(read(path, "bad-crc.xml", 1000, out), zip_read::damaged);
    EXPECT_EQ(read(path, "bomb.xml", 1 << 20, out), zip_read::damaged);
    EXPECT_EQ(read(path, "short.xml", 1000, out), zip_read::damaged);
    EXPECT_EQ(read(path, "stored-bad-crc.xml", 1000, out), zip_read::damaged);
}

struct listed {
    std::vector<std::string> names;
};

void collect(void* context, const char* name, size_t length) {
    static_cast<listed*>(context)->names.emplace_back(name, length);
}

TEST_F(ZipEntryReadTest, ListsTheEntriesThatCanBeFound) {
    using test_support::zip_item;
    std::vector<zip_item> items = {
        {.name = "b.png"},
        {.name = "dir/"},                  // a directory
        {.name = "secret.png", .flags = 1},  // encrypted
        {.name = "bzip2.png", .method = 12},
        {.name = "../up.png"},             // a name no URL can ask for
        {.name = "a/c.jpg"},
        {.name = "b.png"},                 // listed twice: passed twice
    };
    std::string path = write(items);
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    fstat(fd.get(), &st);
    listed l;
    EXPECT_TRUE(list_zip_entries(fd.get(), st.st_size, collect, &l));
    EXPECT_EQ(l.names, (std::vector<std::string>{"b.png", "a/c.jpg", "b.png"}));

    // A cut directory: not an archive.
    std::string bytes = test_support::read_file(path);
    std::string cut_path = dir / "cut.zip";
    test_support::write_file(cut_path, bytes.substr(0, bytes.size() - 10));
    unique_fd cut(open(cut_path.c_str(), O_RDONLY | O_CLOEXEC));
    listed none;
    EXPECT_FALSE(list_zip_entries(cut.get(), static_cast<int64_t>(bytes.size() - 10), collect, &none));
}

}  // namespace
