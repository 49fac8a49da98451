// Text buffers: growth by exactly the needed size plus 500 bytes, restarts,
// NUL termination, the line splitter and the one-write flush.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "request/request_record.h"
#include "unit_support.h"

namespace {

class TextBuffer : public ::testing::Test {
protected:
    text_buffer buffer{};
    std::vector<char*> old_blocks;  // blocks left behind by restarts

    void SetUp() override { unit::reset_process_state(); }
    void TearDown() override {
        free(buffer.data);
        for (char* block : old_blocks) free(block);
        unit::reset_process_state();
    }

    void append(const std::string& bytes) {
        buffer_append(&buffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    std::string contents() const { return std::string(buffer.data, buffer.length); }
};

TEST_F(TextBuffer, EmptyAppendToUnallocatedBufferAllocatesTheSlack) {
    buffer_append(&buffer, "", 0);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 500u);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.data[0], '\0');
}

TEST_F(TextBuffer, RestartByCapacityZeroStartsAFreshBlock) {
    append(std::string(700, 'x'));
    ASSERT_EQ(buffer.length, 700u);
    old_blocks.push_back(buffer.data);
    buffer.capacity = 0;  // restart; length still says 700
    append("y");
    EXPECT_EQ(buffer.length, 1u);
    EXPECT_EQ(buffer.capacity, 501u);
    EXPECT_EQ(contents(), "y");
    EXPECT_EQ(buffer.data[1], '\0');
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
    char offset_byte = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(s.note);
        std::string bytes;
        for (uint32_t i = 0; i < s.count; i++) bytes += static_cast<char>('A' + (offset_byte++ % 26));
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

TEST_F(TextBuffer, ResponseAppendGoesToTheResponseText) {
    response_append("HTTP", 4);
    response_append("/1.1", 4);
    EXPECT_EQ(unit::response_string(), "HTTP/1.1");
    EXPECT_EQ(req.response_text.capacity, 504u);
    EXPECT_EQ(req.request_text.data, nullptr);
}

TEST_F(TextBuffer, FlushWritesTheResponseInOneWriteAndKeepsIt) {
    const std::string block = "HTTP/1.1 200 Ok\r\n" + std::string(20000, 'z') + "\r\n\r\n";
    unit::child_result child = unit::run_in_child([&] {
        response_append(block.data(), static_cast<uint32_t>(block.size()));
        flush_response();
        // The buffer keeps its contents: a second flush sends it again.
        flush_response();
    });
    EXPECT_EQ(child.exit_status, 0);
    ASSERT_EQ(child.writes.size(), 2u);
    EXPECT_EQ(child.writes[0], block);
    EXPECT_EQ(child.writes[1], block);
}

// take_line over whole heads. "~" in an expectation stands for null.
struct line_case {
    std::string text;
    std::vector<std::string> lines;  // results of successive calls, ending with "~"
    const char* note;
};

TEST_F(TextBuffer, TakeLineSplitsAtCrLfLfAndCr) {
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
        unit::reset_process_state();
        buffer_append(&req.request_text, c.text.data(), static_cast<uint32_t>(c.text.size()));
        for (size_t i = 0; i < c.lines.size(); i++) {
            char* line = take_line();
            if (c.lines[i] == "~") {
                EXPECT_EQ(line, nullptr) << "call " << i;
            } else {
                ASSERT_NE(line, nullptr) << "call " << i;
                EXPECT_EQ(std::string(line), c.lines[i]) << "call " << i;
            }
        }
        // Once null, always null, with line_pos at the end of the text.
        EXPECT_EQ(take_line(), nullptr);
        EXPECT_EQ(take_line(), nullptr);
        EXPECT_EQ(req.line_pos, req.request_text.length);
    }
}

TEST_F(TextBuffer, TakeLineConsumesBothBytesOfCrLf) {
    const std::string head = "A\r\nB\nC\rD";
    buffer_append(&req.request_text, head.data(), static_cast<uint32_t>(head.size()));
    const std::vector<std::pair<std::string, uint32_t>> expected = {{"A", 3}, {"B", 5}, {"C", 7}};
    for (const auto& [text, pos] : expected) {
        char* line = take_line();
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line), text);
        EXPECT_EQ(req.line_pos, pos) << "after " << text;
    }
    EXPECT_EQ(take_line(), nullptr);
    EXPECT_EQ(req.line_pos, 8u);
}

TEST_F(TextBuffer, ResetRequestRecordSetsTheStartingValues) {
    req.has_range = 1;
    response_append("kept", 4);
    req.body_length = 5;
    req.status = 404;
    req.method = METHOD_POST;
    buffer_append(&req.request_text, "old", 3);
    char* old_block = req.request_text.data;
    req.line_pos = 2;

    reset_request_record();
    EXPECT_EQ(req.body_length, -1);
    EXPECT_EQ(req.status, 0);
    EXPECT_EQ(req.method, 0);
    EXPECT_EQ(req.url_path, nullptr);
    EXPECT_EQ(req.file_name, nullptr);
    EXPECT_EQ(req.trailing_path, nullptr);
    ASSERT_NE(req.query, nullptr);
    EXPECT_STREQ(req.query, "");
    ASSERT_NE(req.user_agent, nullptr);
    EXPECT_STREQ(req.user_agent, "");
    EXPECT_EQ(req.request_text.capacity, 0u);
    EXPECT_EQ(req.line_pos, 0u);
    EXPECT_EQ(req.has_range, 1) << "not touched";
    EXPECT_EQ(unit::response_string(), "kept") << "not touched";
    free(old_block);
    req.request_text.data = nullptr;
}

}  // namespace
