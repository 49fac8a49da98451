// Two ways a file request is answered with bytes, chosen by the first input
// byte (bit 0):
//
// 0: a file stream over a real file whose bytes encode their offsets, driven
//    by a random sequence of seeks, sequential reads and positioned reads.
//    Every byte delivered must be the file's byte at that offset, and no read
//    may deliver more than was asked or more than is left.
//    Input: operations of 9 bytes each: one operation byte and 8 bytes that
//    pick the offset and the count.
//
// 1: the error state's answer, which stands in for the file: routed, built and sent
//    into a socket pair, then read back. The header block must describe the
//    range as fitted to the error text, the body must be exactly that part
//    of the text (or nothing), and the text itself "ERROR:" and the message,
//    cut.
//    Input: a flags byte (bit 0 HEAD, bit 1 a Range header, bit 2 an open
//    range, bit 3 a detail for the message), 8 bytes for the range start,
//    8 for its length, then the detail up to a NUL and the name asked for.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/error_state.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "file/file_stream.h"
#include "fuzz_support.h"
#include "request/connection.h"
#include "request/route.h"
#include "response/file_answer.h"
#include "response/transmit.h"

using namespace shelfd;

namespace {

// Opens name into stream as routing and the file answer do, with the fstat
// of the opened descriptor in record.
bool stream_open(file_stream& stream, const char* name, struct stat& record) {
    opened_file file;
    if (!open_regular_file(AT_FDCWD, name, file)) return false;
    record = file.status;
    stream_adopt(stream, file);
    return true;
}

// Three full windows and a part: hits, refills and reads across the end.
constexpr int64_t file_size = 3 * stream_window_min + 1234;
std::string file_path;

constexpr const char* fuzz_prefix = "0123456789ABCDEF";
constexpr const char* fuzz_password = "s3cret";

struct op_reader {
    const uint8_t* data;
    size_t size;
    size_t at;

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t word() {
        uint64_t value = 0;
        for (int i = 0; i < 8; i++) value = value << 8 | byte();
        return value;
    }
    // The bytes up to the next NUL (or the end), which is consumed.
    std::string text() {
        std::string out;
        while (at < size && data[at] != 0) out += static_cast<char>(data[at++]);
        if (at < size) at++;
        return out;
    }
};

// ---- The stream -------------------------------------------------------------

// Offsets worth trying: window and file edges, far away, negative, the top
// of the 64-bit range.
int64_t pick_offset(uint64_t word) {
    int64_t small = static_cast<int64_t>(word >> 8 & 0xFFFF);
    switch (word & 15) {
    case 0: return small % (file_size + 100);
    case 1: return stream_window_min - 16 + small % 32;
    case 2: return 2 * stream_window_min - 16 + small % 32;
    case 3: return file_size - 64 + small % 128;
    case 4: return static_cast<int64_t>(word >> 4) % (file_size + 1);
    case 5: return INT64_MAX - small;
    case 6: return INT64_MIN + small;
    case 7: return -small - 1;
    case 8: return static_cast<int64_t>(word);
    case 9: return (int64_t{1} << 32) + small;  // past 4 GiB: must not wrap to 32 bits
    default: return static_cast<int64_t>(word >> 8) % (file_size + 1);
    }
}

int pick_count(uint64_t word) {
    uint64_t value = word >> 40;
    switch (word >> 32 & 7) {
    case 0: return 0;
    case 1: return static_cast<int>(value % 64);
    case 2: return static_cast<int>(value % 30001);
    case 3: return stream_window_min - 8 + static_cast<int>(value % 16);
    case 4: return static_cast<int>(value % (2 * stream_window_min + 1));
    case 5: return -1 - static_cast<int>(value % 4);  // outside the contract: must not crash
    default: return static_cast<int>(value % 200);
    }
}

void check_bytes(const char* got, int64_t offset, int count) {
    for (int i = 0; i < count; i++) {
        char expected = test_support::offset_byte(static_cast<uint64_t>(offset + i));
        if (got[i] != expected) {
            fprintf(stderr, "byte %d of a read at %" PRId64 " is wrong\n", i, offset);
            FUZZ_CHECK(got[i] == expected);
        }
    }
}

// Bytes a read of count at offset must deliver: what the file holds there.
int64_t expected_count(int64_t offset, int count) {
    if (offset < 0 || offset >= file_size || count <= 0) return 0;
    int64_t left = file_size - offset;
    return left < count ? left : count;
}

bool window_covers(const file_stream& s, int64_t offset, int count) {
    __int128 first = offset, last = static_cast<__int128>(offset) + count;
    return first >= s.window_offset && last <= static_cast<__int128>(s.window_offset) + s.window_length;
}

void check_window(const file_stream& s) {
    FUZZ_CHECK(s.window_length >= 0);
    FUZZ_CHECK(s.window_length <= s.window_capacity);
    FUZZ_CHECK(s.window_offset >= 0);
    FUZZ_CHECK(s.window_length == 0 || s.window_offset + s.window_length <= file_size);
}

void positioned_read(file_stream& s, int64_t offset, int count) {
    size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    std::vector<char> destination(room);  // exactly sized for ASan
    bool hit = count >= 0 && window_covers(s, offset, count);
    uint64_t reads_before = s.file_reads;
    int64_t window_before = s.window_offset;
    int32_t length_before = s.window_length;

    int got = stream_read_at(s, destination.data(), offset, count);

    if (count < 0) {
        FUZZ_CHECK(got == -1);
        return;
    }
    if (hit) {
        FUZZ_CHECK(got == count);
        FUZZ_CHECK(s.file_reads == reads_before);
    } else if (offset < 0) {
        // No file offset below 0: the read fails and the window stays.
        FUZZ_CHECK(got == -1);
        FUZZ_CHECK(s.window_offset == window_before && s.window_length == length_before);
    } else if (got >= 0) {
        FUZZ_CHECK(s.file_reads == reads_before + 1);
        FUZZ_CHECK(s.window_offset == offset);
        FUZZ_CHECK(got == expected_count(offset, count));
    } else {
        // Only a read beyond what the file system allows may fail here.
        FUZZ_CHECK(offset > file_size);
    }
    FUZZ_CHECK(got <= count);
    if (got > 0) check_bytes(destination.data(), offset, got);
    check_window(s);
}

void sequential_read(file_stream& s, int n) {
    size_t room = n > 0 ? static_cast<size_t>(n) : 1;
    std::vector<char> destination(room);
    int64_t position = s.position;

    int got = stream_read(s, destination.data(), n);

    if (position < 0 && n > 0) {
        // Counted from below 0 there is always something left, but no
        // descriptor offset below 0: a failure that leaves the position.
        FUZZ_CHECK(got == -1);
        FUZZ_CHECK(s.position == position);
        return;
    }
    FUZZ_CHECK(got >= 0);
    FUZZ_CHECK(got <= (n > 0 ? n : 0));
    FUZZ_CHECK(got == expected_count(position, n));
    FUZZ_CHECK(s.position == position + got);
    if (got > 0) check_bytes(destination.data(), position, got);
    check_window(s);
}

void run_stream(op_reader& in) {
    file_stream s;
    struct stat opened;
    FUZZ_CHECK(stream_open(s, file_path.c_str(), opened));
    FUZZ_CHECK(s.fd.valid());
    FUZZ_CHECK(s.content_size == file_size && opened.st_size == file_size);
    FUZZ_CHECK(s.position == 0 && s.window_length == 0 && s.file_reads == 0);

    for (int ops = 0; in.more() && ops < 64; ops++) {
        uint8_t op = in.byte();
        uint64_t word = in.word();
        int64_t offset = pick_offset(word);
        int count = pick_count(word);
        switch (op % 4) {
        case 0:
            stream_seek(s, offset);
            FUZZ_CHECK(s.position == offset);
            break;
        case 1:
        case 2:
            sequential_read(s, count);
            break;
        case 3:
            positioned_read(s, offset, count);
            break;
        }
    }
}

// ---- The error state's answer -------------------------------------------

// Range starts as the parser leaves them: digit runs, so never below 0.
int64_t pick_start(uint64_t word) {
    int64_t small = static_cast<int64_t>(word >> 8 & 0xFF);
    switch (word & 3) {
    case 0: return small % 200;
    case 1: return INT64_MAX - small;
    default: return static_cast<int64_t>(word >> 1);
    }
}

// Range lengths as the parser leaves them: -1 without a last byte, else
// last - start + 1, which is below 0 when last < start.
int64_t pick_length(uint64_t word) {
    int64_t small = static_cast<int64_t>(word >> 8 & 0xFF);
    switch (word & 7) {
    case 0: return -1;
    case 1: return small % 200;
    case 2: return -small;
    case 3: return INT64_MAX - small;
    case 4: return INT64_MIN + 1 + small;
    default: return static_cast<int64_t>(word);
    }
}

// What the error text must be: "ERROR:" and the message (with its detail),
// cut to error_text_max characters.
std::string expected_error_text(const std::string* detail) {
    std::string text = "ERROR:4002: chdir";
    if (detail != nullptr) text += " " + *detail;
    return text.substr(0, error_text_max);
}

// The server's settings for the error answers: the fuzz password and
// prefix (LLVMFuzzerInitialize); no data directory, as in the error state.
server_config& fuzz_config() {
    // Never destroyed, so never a leak.
    static server_config& config = *new server_config();
    return config;
}

std::string read_all(int fd) {
    std::string out;
    char piece[4096];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n <= 0) break;
        out.append(piece, static_cast<size_t>(n));
    }
    return out;
}

// The header lines of a block "line\r\n...\r\n\r\n", without the empty one.
std::vector<std::string> header_lines(const std::string& block) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < block.size();) {
        size_t end = block.find("\r\n", at);
        if (end == std::string::npos) end = block.size();
        lines.push_back(block.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The value of the header line that starts with name, or false.
bool find_header(const std::vector<std::string>& lines, const std::string& name, std::string* value) {
    for (size_t i = 1; i < lines.size(); i++)
        if (lines[i].compare(0, name.size(), name) == 0) {
            *value = lines[i].substr(name.size());
            return true;
        }
    return false;
}

void run_error_answer(op_reader& in) {
    uint8_t flags = in.byte();
    int64_t start = pick_start(in.word());
    int64_t length = pick_length(in.word());
    std::string detail = in.text();
    std::string name = in.text();
    bool head_only = (flags & 1) != 0;
    bool has_detail = (flags & 8) != 0;

    enter_error_state(error_code::data_dir_unreachable, has_detail ? detail.c_str() : nullptr);
    FUZZ_CHECK(error_text() != nullptr);
    std::string text = error_text();
    FUZZ_CHECK(text == expected_error_text(has_detail ? &detail : nullptr));

    connection conn;
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    unique_fd ours(ends[0]), peer(ends[1]);
    request_record& request = conn.request;
    request.method = head_only ? http_method::head : http_method::get;
    request.range.present = (flags & 2) != 0;
    if (request.range.present) {
        request.range.open = (flags & 4) != 0;
        request.range.start = start;
        request.range.length = request.range.open ? -1 : length;
    }
    std::string asked = "/" + std::string(fuzz_prefix) + "/" + name;
    std::vector<char> url_path(asked.begin(), asked.end());
    url_path.push_back('\0');
    request.url_path = url_path.data();

    const server_config& config = fuzz_config();
    route_decision decision;
    route_request(request, config, decision);
    if (decision.kind != route_kind::error_text) {
        // A login or a name that climbs out (or a path without the prefix
        // once cleaned) never reaches the answer.
        FUZZ_CHECK(decision.kind == route_kind::text || decision.kind == route_kind::fail ||
                   decision.kind == route_kind::drop);
        free(error_state_text);
        error_state_text = nullptr;
        return;
    }
    int64_t size = static_cast<int64_t>(text.size());
    FUZZ_CHECK(decision.file.status.st_size == 0);  // nothing looked up

    answer_record built;
    answer_error_text(request, decision, config, built, error_text());
    transmission out = transmission_for(ours.get(), config);
    transmit_answer(out, built);
    ours.reset();
    std::string answer = read_all(peer.get());
    free(error_state_text);
    error_state_text = nullptr;

    size_t block_end = answer.find("\r\n\r\n");
    FUZZ_CHECK(block_end != std::string::npos);
    std::vector<std::string> lines = header_lines(answer.substr(0, block_end));
    std::string body = answer.substr(block_end + 4);
    for (const std::string& line : lines)
        for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(!lines.empty());

    // A range that starts at or past the end of the text: 416 with its size.
    if (request.range.present && start >= size) {
        FUZZ_CHECK(lines[0] == "HTTP/1.1 416 Range Not Satisfiable");
        std::string missed;
        FUZZ_CHECK(find_header(lines, "Content-Range: ", &missed) && missed == "bytes */" + std::to_string(size));
        return;
    }

    // The range fitted to the text: to the end when open or without a last
    // byte, never past the end.
    __int128 left = static_cast<__int128>(size) - (request.range.present ? start : 0);
    __int128 fitted = left;
    if (request.range.present && !request.range.open && length >= 0 && length < left) fitted = length;
    FUZZ_CHECK(head_only ? built.body_length == 0 : built.body_length == static_cast<int64_t>(fitted));

    FUZZ_CHECK(lines[0] == (request.range.present ? "HTTP/1.1 206 Partial content" : "HTTP/1.1 200 Ok"));
    std::string value;
    FUZZ_CHECK(find_header(lines, "Content-Type: ", &value));
    bool has_length = find_header(lines, "Content-Length: ", &value);
    FUZZ_CHECK(has_length == (fitted >= 0));
    if (has_length) FUZZ_CHECK(value == std::to_string(static_cast<int64_t>(fitted)));
    bool has_content_range = find_header(lines, "Content-Range: ", &value);
    FUZZ_CHECK(has_content_range == request.range.present);
    if (has_content_range) {
        // The last byte as the line computes it, wrapping in 64 bits.
        int64_t last = static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(fitted) - 1u);
        FUZZ_CHECK(value == "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                std::to_string(size));
    }

    // Exactly the announced part of the text, like a file of its length.
    if (!head_only && fitted > 0) {
        size_t first = request.range.present ? static_cast<size_t>(start) : 0;
        FUZZ_CHECK(body == text.substr(first, static_cast<size_t>(fitted)));
    } else
        FUZZ_CHECK(body.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& dir = fuzz_support::scratch_dir("fuzz_file_stream");
    file_path = dir + "/offsets.bin";
    test_support::write_file(file_path, test_support::offset_bytes(0, static_cast<size_t>(file_size)));
    server_config& config = fuzz_config();
    memcpy(config.access_prefix, fuzz_prefix, access_prefix_digits + 1);
    config.password = fuzz_password;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    op_reader in{data, size, 0};
    if ((in.byte() & 1) != 0)
        run_error_answer(in);
    else
        run_stream(in);
    return 0;
}
