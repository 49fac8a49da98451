// Text buffers: growth by exactly the needed size plus 500 bytes, clearing
// and freeing, NUL termination; the connection record's starting values, its
// line splitter and the one-write flush.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_buffer.h"
#include "request/connection.h"
#include "request/route.h"
#include "response/transmit.h"
#include "unit_support.h"

using namespace shelfd;

namespace {

class TextBuffer : public ::testing::Test {
protected:
    text_buffer buffer;

    void TearDown() override { buffer_free(buffer); }

    void append(const std::string& bytes) {
        buffer_append(buffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    std::string contents() const { return std::string(buffer.data, buffer.length); }
};

TEST_F(TextBuffer, EmptyAppendToUnallocatedBufferAllocatesTheSlack) {
    buffer_append(buffer, "", 0);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 500u);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.data[0], '\0');
}

// An answer is rebuilt in the same block: clearing keeps it, and appends
// that fit do not move it.
TEST_F(TextBuffer, ClearKeepsTheBlock) {
    append(std::string(700, 'x'));
    ASSERT_EQ(buffer.capacity, 1200u);
    char* block = buffer.data;

    buffer_clear(buffer);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.capacity, 1200u);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.data[0], '\0') << "an empty text, not the old one";

    append("y");
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.capacity, 1200u);
    EXPECT_EQ(contents(), "y");
    EXPECT_EQ(buffer.data[1], '\0');

    // Growth after a clear counts from the new length.
    append(std::string(1199, 'z'));
    EXPECT_EQ(buffer.length, 1200u);
    EXPECT_EQ(buffer.capacity, 1700u);
    EXPECT_EQ(contents(), "y" + std::string(1199, 'z'));
}

TEST_F(TextBuffer, ClearOfABufferWithoutBlockLeavesItWithout) {
    buffer_clear(buffer);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(buffer.length, 0u);
    append("a");
    EXPECT_EQ(buffer.capacity, 501u);
    EXPECT_EQ(contents(), "a");
}

TEST_F(TextBuffer, FreeReleasesTheBlockAndTheNextAppendStartsAFreshOne) {
    append(std::string(700, 'x'));
    buffer_free(buffer);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(buffer.length, 0u);
    append("y");
    EXPECT_EQ(buffer.length, 1u);
    EXPECT_EQ(buffer.capacity, 501u);
    EXPECT_EQ(contents(), "y");
    EXPECT_EQ(buffer.data[1], '\0');
    buffer_free(buffer);
    buffer_free(buffer);  // freeing a buffer without block is harmless
    EXPECT_EQ(buffer.data, nullptr);
}

// Each step appends some bytes; capacity and length must follow the rule
// "grow to length + count + 500 only when the bytes and the NUL do not fit".
TEST_F(TextBuffer, GrowsOnlyWhenNeededAndByExactlyTheSlack) {
    struct step {
        uint32_t count;
        uint32_t length;
        uint32_t capacity;
        bool same_block;  // the block must not have been resized
        const char* note;
    };
    const std::vector<step> steps = {
        {10, 10, 510, false, "first append: count + 500"},
        {495, 505, 510, true, "still fits"},
        {4, 509, 510, true, "fills to capacity - 1: the NUL still fits"},
        {1, 510, 1010, false, "one more byte: length + 500"},
        {0, 510, 1010, true, "an empty append changes nothing"},
        {499, 1009, 1010, true, "fills to capacity - 1 again"},
        {2000, 3009, 3509, false, "a large append grows to exactly what it needs"},
    };
    std::string expected;
    char letter = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(s.note);
        std::string bytes;
        for (uint32_t i = 0; i < s.count; i++) bytes += static_cast<char>('A' + (letter++ % 26));
        char* before = buffer.data;
        append(bytes);
        expected += bytes;
        EXPECT_EQ(buffer.length, s.length);
        EXPECT_EQ(buffer.capacity, s.capacity);
        if (s.same_block) {
            EXPECT_EQ(buffer.data, before);
        }
        EXPECT_EQ(contents(), expected) << "contents survive growth";
        EXPECT_EQ(buffer.data[buffer.length], '\0');
    }
}

TEST_F(TextBuffer, KeepsBytesAfterANul) {
    append(std::string("a\0b", 3));
    append(std::string("\0", 1));
    EXPECT_EQ(buffer.length, 4u);
    EXPECT_EQ(contents(), std::string("a\0b\0", 4));
    EXPECT_EQ(buffer.data[4], '\0');
}

// A lent block is filled in place up to its last byte but one (the NUL);
// the byte that does not fit moves the text into a block of the buffer's
// own, every byte kept, and clearing or freeing never touches the lender's
// block again. Reserve and commit write in place as an append would.
TEST_F(TextBuffer, ALentBlockIsFilledInPlaceThenLeftForABlockOfItsOwn) {
    char lent[16];
    memset(lent, '#', sizeof lent);
    buffer_lend(buffer, lent, sizeof lent);
    EXPECT_EQ(buffer_room(buffer), 15u);
    append("0123456789");
    char* at = buffer_reserve(buffer, 5);
    EXPECT_EQ(at, lent + 10) << "room left: written in place";
    memcpy(at, "abcde", 5);
    buffer_commit(buffer, 5);
    EXPECT_EQ(buffer.data, lent);
    EXPECT_EQ(contents(), "0123456789abcde");
    EXPECT_EQ(lent[15], '\0');
    EXPECT_EQ(buffer_room(buffer), 0u);

    append("!");
    EXPECT_NE(buffer.data, lent);
    EXPECT_FALSE(buffer.lent);
    EXPECT_EQ(contents(), "0123456789abcde!");
    EXPECT_EQ(buffer.data[buffer.length], '\0');
    lent[0] = 'X';
    EXPECT_EQ(contents(), "0123456789abcde!") << "the text no longer lives in the lent block";
    // TearDown frees the buffer's own block; a lent one would be left alone.
    text_buffer still_lent;
    buffer_lend(still_lent, lent, sizeof lent);
    buffer_append(still_lent, "ab", 2);
    buffer_free(still_lent);
    EXPECT_EQ(still_lent.data, nullptr);
    EXPECT_EQ(std::string(lent, 2), "ab");
}

// --- the connection record ------------------------------------------------

// A fresh record holds what parsing and routing expect to find before they
// fill it in: empty texts rather than null for the query and the user agent,
// no range, no blocks.
TEST(Connection, StartingValues) {
    connection conn;
    EXPECT_EQ(conn.fd, -1);
    const request_record& request = conn.request;
    EXPECT_EQ(request.head.data, nullptr);
    EXPECT_EQ(request.head.capacity, 0u);
    EXPECT_EQ(request.head.length, 0u);
    EXPECT_EQ(request.line_pos, 0u);
    EXPECT_EQ(request.method, http_method::none);
    EXPECT_EQ(request.url_path, nullptr);
    ASSERT_NE(request.query, nullptr);
    EXPECT_STREQ(request.query, "");
    ASSERT_NE(request.user_agent, nullptr);
    EXPECT_STREQ(request.user_agent, "");
    EXPECT_FALSE(request.range.present);
    EXPECT_FALSE(request.range.open);
    EXPECT_EQ(request.range.start, 0);
    EXPECT_EQ(request.range.length, -1);

    // Routing's record before routing: nothing found, nothing opened, the
    // gate not passed (what an error answer before routing reads).
    route_decision decision;
    EXPECT_EQ(decision.kind, route_kind::no_answer);
    EXPECT_FALSE(decision.gate_passed);
    EXPECT_EQ(decision.name, nullptr);
    EXPECT_EQ(decision.trailing_path, nullptr);
    EXPECT_FALSE(decision.file.fd.valid());
    EXPECT_EQ(decision.file.status.st_size, 0);
    EXPECT_EQ(decision.file.status.st_mode, 0u);
    EXPECT_EQ(decision.file.status.st_mtime, 0);
}

// take_line over whole heads. "~" in an expectation stands for null.
struct line_case {
    std::string text;
    std::vector<std::string> lines;  // results of successive calls, ending with "~"
    const char* note;
};

TEST(Connection, TakeLineSplitsAtCrLfLfAndCr) {
    const std::vector<line_case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"GET / HTTP/1.1", "Host: x", "", "~"}, "CR LF pairs"},
        {"X\rY\nZ", {"X", "Y", "~"}, "CR alone and LF alone; the unterminated Z is dropped"},
        {"X\n\rY\n", {"X", "", "Y", "~"}, "LF CR is two line ends"},
        {"X\r", {"X", "~"}, "a CR as the last byte ends its line"},
        {"X\r\r\nY", {"X", "", "~"}, "CR, then CR LF: an empty second line"},
        {"A\n\nB\n", {"A", "", "B", "~"}, "LF LF"},
        {"\r\nGET", {"", "~"}, "a head that starts with an empty line"},
        {"\n\r\n", {"", "", "~"}, "LF, then CR LF"},
        {"", {"~"}, "nothing at all"},
        {"no line end", {"~"}, "no complete line"},
        {std::string("a\0b\nc\n", 6), {"a", "c", "~"}, "a NUL inside a line ends the text early"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.note);
        connection conn;
        request_record& request = conn.request;
        buffer_append(request.head, c.text.data(), static_cast<uint32_t>(c.text.size()));
        for (size_t i = 0; i < c.lines.size(); i++) {
            char* line = take_line(request);
            if (c.lines[i] == "~") {
                EXPECT_EQ(line, nullptr) << "call " << i;
            } else {
                ASSERT_NE(line, nullptr) << "call " << i;
                EXPECT_EQ(std::string(line), c.lines[i]) << "call " << i;
            }
        }
        // Once null, always null, with line_pos at the end of the text.
        EXPECT_EQ(take_line(request), nullptr);
        EXPECT_EQ(take_line(request), nullptr);
        EXPECT_EQ(request.line_pos, request.head.length);
    }
}

TEST(Connection, TakeLineConsumesBothBytesOfCrLf) {
    connection conn;
    request_record& request = conn.request;
    const std::string head = "A\r\nB\nC\rD";
    buffer_append(request.head, head.data(), static_cast<uint32_t>(head.size()));
    const std::vector<std::pair<std::string, uint32_t>> expected = {{"A", 3}, {"B", 5}, {"C", 7}};
    for (const auto& [text, pos] : expected) {
        char* line = take_line(request);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line), text);
        EXPECT_EQ(request.line_pos, pos) << "after " << text;
    }
    EXPECT_EQ(take_line(request), nullptr);
    EXPECT_EQ(request.line_pos, 8u);
}

}  // namespace
