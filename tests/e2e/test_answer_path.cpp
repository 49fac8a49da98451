// The answer path seen from a client: request bodies and pipelined bytes that
// the server never reads, heads over the size bound, slow and stalled
// readers, files that shrink while they are sent, and the two ways a body
// can go out (the kernel's file-to-socket copy and the read window), which
// must put the same bytes on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace {

// One connection driven by the client: what it sends, how fast it reads.
struct talk_options {
    std::string request;          // sent at once (while the answer is read)
    std::string later;            // sent once the first answer bytes have come back
    int64_t read_rate = 0;        // bytes per second the client takes; 0: as fast as it can
    int64_t stall_after = -1;     // stop reading once this many bytes have come ...
    std::function<void()> stall;  // ... and run this before reading on
    int receive_buffer = 0;       // SO_RCVBUF of the client; 0: the system's choice
    int timeout_ms = 60000;
};

struct talk_result {
    std::string raw;
    bool eof = false;    // the server closed in order
    bool reset = false;  // the connection was reset
    std::string note;
};

talk_result talk(int port, const talk_options& options) {
    talk_result result;
    int fd = connect_client(port, options.receive_buffer);
    if (fd < 0) {
        result.note = "cannot connect";
        return result;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string pending = options.request;
    bool later_sent = options.later.empty();
    bool stalled = options.stall_after < 0;
    int64_t began = monotonic_ms();
    int64_t deadline = began + options.timeout_ms;
    std::vector<char> buffer(65536);
    while (monotonic_ms() < deadline) {
        if (!later_sent && !result.raw.empty()) {
            pending += options.later;
            later_sent = true;
        }
        if (!stalled && static_cast<int64_t>(result.raw.size()) >= options.stall_after) {
            stalled = true;
            if (options.stall) options.stall();
        }
        size_t want = buffer.size();
        if (options.read_rate > 0) {
            // A small first burst, then no more than the rate allows.
            int64_t allowed = 16384 + options.read_rate * (monotonic_ms() - began) / 1000;
            int64_t room = allowed - static_cast<int64_t>(result.raw.size());
            want = room <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(room, 16384));
        }
        short events = static_cast<short>((want > 0 ? POLLIN : 0) | (pending.empty() ? 0 : POLLOUT));
        struct pollfd entry = {fd, events, 0};
        int ready = poll(&entry, 1, want > 0 || !pending.empty() ? 200 : 10);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (!pending.empty() && (entry.revents & POLLOUT)) {
            ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n > 0) pending.erase(0, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR) pending.clear();  // keep reading
        }
        if (want > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(fd, buffer.data(), want, 0);
            if (n > 0) {
                result.raw.append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0) {
                result.eof = true;
                break;
            } else if (errno == ECONNRESET) {
                result.reset = true;
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                result.note = std::string("receive: ") + strerror(errno);
                break;
            }
        }
    }
    if (!result.eof && !result.reset && result.note.empty()) result.note = "no close within the time limit";
    close(fd);
    return result;
}

std::string describe(const talk_result& result) {
    return std::to_string(result.raw.size()) + " bytes, " +
           (result.eof ? "closed" : result.reset ? "RESET" : result.note);
}

// The file's bytes [first, first + count), read directly.
std::string file_bytes(const std::string& path, int64_t first, int64_t count) {
    std::string out(static_cast<size_t>(count), '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    int64_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, &out[static_cast<size_t>(done)], static_cast<size_t>(count - done), first + done);
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    out.resize(static_cast<size_t>(done));
    return out;
}

// The first difference of a body from what was expected, or "".
std::string body_difference(const std::string& got, const std::string& want) {
    size_t common = std::min(got.size(), want.size());
    for (size_t i = 0; i < common; i++)
        if (got[i] != want[i]) return "first wrong byte at offset " + std::to_string(i);
    if (got.size() != want.size())
        return std::to_string(got.size()) + " body bytes, " + std::to_string(want.size()) + " expected";
    return "";
}

constexpr int64_t three_mb = 3000000;

struct AnswerPath : server_test {
    std::string path_of(const std::string& name) const { return "/" + server.prefix + "/" + name; }
};

// ---- Bytes the server does not read ------------------------------------------

TEST_F(AnswerPath, PostBodiesOfAnySizeGetEveryByteOfTheAnswer) {
    const std::string file = offset_bytes(0, three_mb);
    write_file(dir + "/big.bin", file);
    ASSERT_NO_FATAL_FAILURE(start());
    for (size_t body_size : {size_t{0}, size_t{10000}, size_t{200000}, size_t{2000000}}) {
        SCOPED_TRACE("request body of " + std::to_string(body_size) + " bytes");
        talk_options options;
        options.request = get_request(path_of("big.bin"), "POST",
                                      "Content-Type: application/octet-stream\r\nContent-Length: " +
                                          std::to_string(body_size) + "\r\n") +
                          std::string(body_size, 'b');
        talk_result result = talk(server.port, options);
        http_answer answer = parse_answer(result.raw);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(three_mb));
        EXPECT_EQ(body_difference(answer.body, file), "") << describe(result);
        EXPECT_TRUE(result.eof) << describe(result);
    }
}

TEST_F(AnswerPath, PipelinedRequestsDoNotCutTheFirstAnswer) {
    const std::string file = offset_bytes(0, three_mb);
    write_file(dir + "/big.bin", file);
    write_file(dir + "/small.txt", "small");
    ASSERT_NO_FATAL_FAILURE(start());
    // More than one read of the head takes, so that some of it stays unread.
    std::string more;
    while (more.size() < 40000)
        more += get_request(path_of("small.txt"), "GET", "X-Pad: " + std::string(1000, 'p') + "\r\n");
    struct pipeline_case {
        const char* note;
        bool together;  // true: in the same write as the first request; false: once its answer began
    } cases[] = {
        {"pipelined in the same write", true},
        {"sent while the answer is under way", false},
    };
    for (const pipeline_case& c : cases) {
        SCOPED_TRACE(c.note);
        talk_options options;
        options.request = get_request(path_of("big.bin"));
        (c.together ? options.request : options.later) += more;
        talk_result result = talk(server.port, options);
        http_answer answer = parse_answer(result.raw);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        // One request per connection: the first answer, whole, and nothing after it.
        EXPECT_EQ(body_difference(answer.body, file), "") << describe(result);
        EXPECT_TRUE(result.eof) << describe(result);
    }
}

TEST_F(AnswerPath, HeadsOverTheBoundGetTheWholeCantParsePage) {
    write_file(dir + "/big.bin", offset_bytes(0, three_mb));
    ASSERT_NO_FATAL_FAILURE(start());
    // The page that any unparsable request gets.
    http_answer reference = http_exchange(server.port, "garbage\r\n\r\n");
    ASSERT_EQ(reference.status_line, "HTTP/1.1 400 Bad Request");
    ASSERT_NE(reference.body.find("Can't parse request."), std::string::npos);

    const std::string line = get_request(path_of("big.bin"));
    const std::string request_line = line.substr(0, line.size() - 2);  // without the blank line
    constexpr size_t bound = 1u << 20;
    constexpr size_t two_mb = 2u << 20;
    // `head` and header lines up to exactly `size` bytes, ending with a line end.
    auto padded = [](std::string head, size_t size) {
        for (int i = 0; head.size() + 64 < size; i++) head += "X-Filler-" + std::to_string(i) + ": 0123456789abcdef\r\n";
        head += "X-Last: " + std::string(size - head.size() - 10, 'z') + "\r\n";
        return head;
    };
    struct head_case {
        const char* note;
        std::string head;
    } cases[] = {
        {"2 MB of header lines, then the blank line", padded(request_line, two_mb - 2) + "\r\n"},
        // Before, a Range line that the bound cut was dropped and the whole
        // file went out as 200.
        {"a Range line at the bound",
         padded(padded(request_line, bound - 10) + "Range: bytes=0-99\r\n", two_mb - 2) + "\r\n"},
        {"a request line longer than the bound",
         "GET /" + server.prefix + "/" + std::string(two_mb, 'a') + " HTTP/1.1\r\n\r\n"},
    };
    for (const head_case& c : cases) {
        SCOPED_TRACE(c.note);
        talk_options options;
        options.request = c.head;
        talk_result result = talk(server.port, options);
        http_answer answer = parse_answer(result.raw);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request") << describe(result);
        EXPECT_TRUE(answer.body == reference.body)
            << "not the page: " << answer.body.size() << " body bytes; " << describe(result);
        EXPECT_TRUE(result.eof) << describe(result);
    }
    EXPECT_TRUE(wait_until([&] { return count_children(server.pid) == 0; }, 10000));
    EXPECT_TRUE(is_running(server));
}

// ---- Slow and stalled readers ------------------------------------------------

// The send timeout ends an answer only when nothing could be sent for that
// long: a reader that keeps taking bytes gets all of a file that takes far
// longer than the timeout to read. Reads `size` bytes at `rate` bytes per
// second from a server with a 2 s timeout.
void expect_slow_reader_gets_everything(AnswerPath* test, int64_t size, int64_t rate) {
    const std::string file = offset_bytes(0, static_cast<size_t>(size));
    write_file(test->dir + "/audiobook.mp3", file);
    ASSERT_NO_FATAL_FAILURE(test->start({{"SHELFD_TIMEOUT_SECONDS", "2"}}));
    talk_options options;
    options.request = get_request(test->path_of("audiobook.mp3"));
    options.read_rate = rate;
    options.receive_buffer = 65536;
    options.timeout_ms = 120000;
    int64_t began = monotonic_ms();
    talk_result result = talk(test->server.port, options);
    int64_t took = monotonic_ms() - began;
    http_answer answer = parse_answer(result.raw);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(body_difference(answer.body, file), "") << describe(result) << " after " << took << " ms";
    EXPECT_TRUE(result.eof) << describe(result);
    EXPECT_GT(took, 20000) << "the reader was not slow: the test shows nothing";
}

// An audiobook read at playback speed (3 MB at 64 kB/s, about 47 s).
TEST_F(AnswerPath, SlowReaderAtPlaybackSpeedGetsTheWholeFile) {
    expect_slow_reader_gets_everything(this, three_mb, 64000);
}

// 3 MB fits in the socket buffers of a loopback connection (up to 4 MiB
// for sending), so the child may have handed all of it to the kernel before
// the timeout; 12 MiB at 256 kB/s keeps the child sending for about 45 s,
// and the buffers drain slowly enough that one write can wait longer than
// the timeout while the reader is taking bytes all along.
TEST_F(AnswerPath, SlowReaderOfMoreThanTheSocketBuffersGetsTheWholeFile) {
    expect_slow_reader_gets_everything(this, 12LL << 20, 256000);
}

TEST_F(AnswerPath, StalledReaderIsCutOffAfterTheTimeoutAndItsChildEnds) {
    // Far more than the socket buffers hold, so the child must wait for the reader.
    constexpr int64_t size = 256LL << 20;
    int fd = open((dir + "/movie.mkv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_TIMEOUT_SECONDS", "2"}}));

    talk_options options;
    options.request = get_request(path_of("movie.mkv"));
    options.receive_buffer = 65536;
    options.stall_after = 256 * 1024;
    bool child_seen = false;
    int64_t child_gone_ms = -1;
    options.stall = [&] {
        int64_t stalled_at = monotonic_ms();
        child_seen = count_children(server.pid) > 0;
        if (wait_until([&] { return count_children(server.pid) == 0; }, 15000))
            child_gone_ms = monotonic_ms() - stalled_at;
    };
    talk_result result = talk(server.port, options);
    EXPECT_TRUE(child_seen) << "the child had ended before the reader stalled";
    EXPECT_GE(child_gone_ms, 0) << "the child of a stalled reader is still there 15 s later";
    EXPECT_GE(child_gone_ms, 1000) << "cut off before the timeout";
    std::cout << "[ stalled  ] child gone " << child_gone_ms << " ms after the reader stopped\n";
    EXPECT_LT(static_cast<int64_t>(result.raw.size()), size) << describe(result);
    EXPECT_TRUE(result.eof || result.reset) << describe(result);
    EXPECT_TRUE(is_running(server));
}

// Cut within two timeouts of the reader's stop, also on the sendfile path,
// where a send once waited several half timeouts in one call before the
// quiet clock even started. One test per timeout, so they run side by side.
void expect_cut_within(AnswerPath* test, unsigned timeout_seconds, int64_t limit_ms) {
    constexpr int64_t size = 256LL << 20;
    int fd = open((test->dir + "/movie.mkv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    ASSERT_NO_FATAL_FAILURE(test->start({{"SHELFD_TIMEOUT_SECONDS", std::to_string(timeout_seconds)}}));
    talk_options options;
    options.request = get_request(test->path_of("movie.mkv"));
    options.receive_buffer = 65536;
    options.stall_after = 64 * 1024;
    int64_t child_gone_ms = -1;
    options.stall = [&] {
        int64_t stalled_at = monotonic_ms();
        if (wait_until([&] { return count_children(test->server.pid) == 0; }, 20000))
            child_gone_ms = monotonic_ms() - stalled_at;
    };
    talk(test->server.port, options);
    std::cout << "[ stalled  ] T=" << timeout_seconds << ": child gone " << child_gone_ms << " ms after the stop\n";
    EXPECT_GE(child_gone_ms, 0) << "the child of a stalled reader is still there 20 s later";
    EXPECT_LE(child_gone_ms, limit_ms);
    EXPECT_GE(child_gone_ms, static_cast<int64_t>(timeout_seconds) * 1000 - 500) << "cut before the timeout";
}

TEST_F(AnswerPath, StalledReaderIsCutWithinTwoTimeoutsOfTwoSeconds) {
    expect_cut_within(this, 2, 4500);
}

TEST_F(AnswerPath, StalledReaderIsCutWithinTwoTimeoutsOfThreeSeconds) {
    expect_cut_within(this, 3, 6500);
}

// ---- Files that change while they are sent -------------------------------------

TEST_F(AnswerPath, FileTruncatedDuringTheAnswerEndsTheConnectionAndTheServerGoesOn) {
    constexpr int64_t size = 64LL << 20;
    constexpr int64_t cut_to = 24LL << 20;  // beyond what the socket buffers can hold by then
    const std::string file = offset_bytes(0, static_cast<size_t>(size));
    write_file(dir + "/shrinking.bin", file);
    write_file(dir + "/after.txt", "still here");
    ASSERT_NO_FATAL_FAILURE(start());

    talk_options options;
    options.request = get_request(path_of("shrinking.bin"));
    options.receive_buffer = 65536;
    options.stall_after = 1 << 20;
    options.stall = [&] {
        ASSERT_EQ(truncate((dir + "/shrinking.bin").c_str(), cut_to), 0);
        usleep(100 * 1000);
    };
    talk_result result = talk(server.port, options);
    http_answer answer = parse_answer(result.raw);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(result.eof || result.reset) << describe(result);
    EXPECT_LE(static_cast<int64_t>(answer.body.size()), cut_to) << describe(result);
    EXPECT_EQ(body_difference(answer.body, file.substr(0, answer.body.size())), "");
    EXPECT_TRUE(wait_until([&] { return count_children(server.pid) == 0; }, 10000));
    EXPECT_TRUE(is_running(server));
    EXPECT_EQ(http_exchange(server.port, get_request(path_of("after.txt"))).body, "still here");
}

// ---- Zero-copy and read-window bodies ------------------------------------------

// SHELFD_TEST_COPY_BODIES=1 makes the server send every body through its
// read window; the same requests to both servers must give the same bytes,
// and those are the file's.
TEST_F(AnswerPath, ZeroCopyAndReadWindowSendTheSameBytes) {
    write_file(dir + "/book.epub", offset_bytes(0, three_mb));
    // 5 GiB, all holes but a few marked places, one of them past 4 GiB.
    constexpr int64_t sparse_size = 5LL << 30;
    constexpr int64_t marker_at = 4831838208LL;  // 4.5 GiB
    {
        int fd = open((dir + "/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, sparse_size), 0);
        for (int64_t at : {int64_t{0}, int64_t{1} << 31, marker_at, sparse_size - 100}) {
            std::string mark = offset_bytes(static_cast<uint64_t>(at), 100);
            ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), 100);
        }
        close(fd);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    server_process copying;
    ASSERT_TRUE(start_server_on(&copying, dir, {{"SHELFD_TEST_COPY_BODIES", "1"}}));

    struct body_case {
        const char* name;
        const char* range;  // "" for the whole file
        int64_t first;
        int64_t count;
    } cases[] = {
        {"book.epub", "", 0, three_mb},
        {"book.epub", "bytes=0-99999", 0, 100000},
        {"book.epub", "bytes=1234567-2345678", 1234567, 2345678 - 1234567 + 1},
        {"book.epub", "bytes=2999000-", 2999000, 1000},
        {"huge.bin", "bytes=0-70000", 0, 70001},
        {"huge.bin", "bytes=2147483600-2147484000", 2147483600LL, 401},
        {"huge.bin", "bytes=4831837000-4833000000", 4831837000LL, 4833000000LL - 4831837000LL + 1},
        {"huge.bin", "bytes=5368709000-", 5368709000LL, sparse_size - 5368709000LL},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.range);
        std::string headers = c.range[0] ? std::string("Range: ") + c.range + "\r\n" : "";
        std::string want = file_bytes(dir + "/" + c.name, c.first, c.count);
        ASSERT_EQ(static_cast<int64_t>(want.size()), c.count);
        http_answer zero_copy = http_exchange(server.port, get_request(path_of(c.name), "GET", headers));
        http_answer copied =
            http_exchange(copying.port, get_request("/" + copying.prefix + "/" + c.name, "GET", headers));
        EXPECT_EQ(zero_copy.status_line, c.range[0] ? "HTTP/1.1 206 Partial content" : "HTTP/1.1 200 Ok");
        EXPECT_EQ(without_date(zero_copy.head), without_date(copied.head));
        EXPECT_EQ(body_difference(zero_copy.body, want), "") << "zero-copy";
        EXPECT_EQ(body_difference(copied.body, want), "") << "read window";
    }
    stop_server(&copying);
}

}  // namespace
