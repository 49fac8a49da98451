// Sending to the client: the answer's block and body as writes, the
// judgement on a send that waited out its timeout, the two ways a file body
// goes out (the kernel's copy and the read window) byte for byte, and the
// close that reads what the client still sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "file/file_stream.h"
#include "response/answer.h"
#include "response/transmit.h"
#include "stream_open.h"
#include "unit_support.h"

using namespace shelfd;
using test_support::offset_bytes;

namespace {

TEST(StalledSend, AClientThatTookBytesSinceLastSeenIsStillReading) {
    constexpr int64_t timeout = 2000;
    struct stall_case {
        int64_t before;
        int64_t now;
        int64_t quiet_ms;
        stalled_send verdict;
        const char* note;
    } cases[] = {
        {0, 1000000, 1000, stalled_send::retry, "the first bytes taken"},
        {1000000, 1064000, 0, stalled_send::retry, "the client took 64 kB"},
        {1000000, 1000001, 5000, stalled_send::retry, "one byte is progress, however long before"},
        {1000000, 1000000, 1999, stalled_send::retry, "quiet, but not for a whole timeout yet"},
        {1000000, 1000000, 2000, stalled_send::give_up, "nothing taken for a whole timeout"},
        {0, 0, 6000, stalled_send::give_up, "nothing ever taken, quiet longer than the timeout"},
        {1000000, -1, 0, stalled_send::give_up, "the queue cannot be read"},
    };
    for (const stall_case& c : cases)
        EXPECT_EQ(judge_stalled_send(c.before, c.now, c.quiet_ms, timeout), c.verdict) << c.note;
}

// A stream socket pair; the far end is read by a thread until it closes.
class BodyPaths : public ::testing::Test {
protected:
    test_support::temp_dir dir{"shelfd-transmit"};

    // What the far end received while body(out) ran on the near end.
    std::string received_from(const std::function<void(transmission&)>& body) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string got;
        std::thread reader([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(pair[1], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        });
        transmission out;
        out.fd = pair[0];
        body(out);
        close(pair[0]);
        reader.join();
        close(pair[1]);
        return got;
    }
};

// Both ways give the file's bytes, also past 4 GiB (a sparse file with
// marked places), so that the read window stays a faithful fallback.
TEST_F(BodyPaths, ZeroCopyAndReadWindowGiveTheSameBytes) {
    const std::string name = dir / "sparse.bin";
    constexpr int64_t size = (5LL << 30) + 12345;
    {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (int64_t at : {int64_t{0}, int64_t{(4LL << 30) - 50}, int64_t{(4LL << 30) + 777}, size - 300}) {
            std::string mark = offset_bytes(static_cast<uint64_t>(at), 300);
            ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), 300);
        }
        close(fd);
    }
    struct span {
        int64_t start;
        int64_t count;
    } spans[] = {{0, 100000}, {(4LL << 30) - 1000, 3000}, {size - 5000, 5000}, {size - 10, 100}};
    for (const span& s : spans) {
        SCOPED_TRACE("from " + std::to_string(s.start));
        struct stat opened;
        file_stream zero_copy_stream;
        ASSERT_TRUE(stream_open(zero_copy_stream, name.c_str(), opened));
        std::string zero_copy = received_from([&](transmission& out) {
            EXPECT_EQ(send_body_through_kernel(out, zero_copy_stream.fd.get(), s.start, s.count),
                      s.start + s.count <= size ? body_outcome::sent : body_outcome::ended);
        });
        file_stream window_stream;
        ASSERT_TRUE(stream_open(window_stream, name.c_str(), opened));
        stream_seek(window_stream, s.start);
        std::string window = received_from([&](transmission& out) { send_body_through_window(out, window_stream, s.count); });
        std::string want(static_cast<size_t>(std::min(s.count, size - s.start)), '\0');
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(pread(fd, &want[0], want.size(), s.start), static_cast<ssize_t>(want.size()));
        close(fd);
        EXPECT_TRUE(zero_copy == want) << zero_copy.size() << " bytes by the kernel's copy";
        EXPECT_TRUE(window == want) << window.size() << " bytes through the window";
    }
}

TEST_F(BodyPaths, ADescriptorSendfileCannotServeSendsNothingAndSaysSo) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "pipe bytes", 10), 10);
    std::string got = received_from([&](transmission& out) {
        EXPECT_EQ(send_body_through_kernel(out, pipe_fds[0], 0, 10), body_outcome::not_possible);
    });
    EXPECT_EQ(got, "");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// The close shuts the sending side first, so the client sees the end of the
// answer, then takes what the client still sends until the client closes.
TEST(CloseConnection, ReadsWhatTheClientStillSendsUntilItCloses) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string unread(300000, 'u');  // more than the pair buffers at once
    bool saw_end = false;
    std::thread client([&] {
        size_t sent = 0;
        while (sent < unread.size()) {
            ssize_t n = send(pair[1], unread.data() + sent, unread.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        char byte;
        saw_end = read(pair[1], &byte, 1) == 0;
        close(pair[1]);
    });
    transmission out;
    out.fd = pair[0];
    shut_down_and_drain(out);
    client.join();
    EXPECT_TRUE(saw_end) << "the client did not see the end of the answer";
    char byte;
    EXPECT_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), 0) << "bytes left unread at the close";
    close(pair[0]);
}

// --- the answer as writes ---------------------------------------------------

// A block goes out in one write however long it is, and stays built: a
// second transmission sends it again.
TEST(TransmitAnswer, BlockGoesOutInOneWriteAndStaysBuilt) {
    const std::string block = "HTTP/1.1 200 Ok\r\n" + std::string(20000, 'z') + "\r\n\r\n";
    unit::client_socket client;
    answer_record answer;
    answer_append(answer, block.data(), static_cast<uint32_t>(block.size()));
    transmission out;
    out.fd = client.fd();
    transmit_answer(out, answer);
    transmit_answer(out, answer);
    const unit::client_view& seen = client.finish();
    ASSERT_EQ(seen.writes.size(), 2u);
    EXPECT_EQ(seen.writes[0], block);
    EXPECT_EQ(seen.writes[1], block);
    EXPECT_EQ(unit::answer_string(answer), block);
}

// No answer at all (a request without the access prefix, a directory
// without an index file) puts no byte on the socket; a body of no bytes
// adds no write.
TEST(TransmitAnswer, NoAnswerAndEmptyBodiesSendNothing) {
    {
        answer_record none;
        EXPECT_TRUE(unit::transmitted(none).writes.empty());
        EXPECT_EQ(none.exit_status, 0) << "a fresh answer ends the child with status 0";
    }
    {
        answer_record empty_body;
        answer_append(empty_body, "HEAD\r\n\r\n", 8);
        empty_body.body = body_source::text;
        empty_body.body_text = "unsent";
        empty_body.body_length = 0;
        const unit::client_view seen = unit::transmitted(empty_body);
        ASSERT_EQ(seen.writes.size(), 1u);
        EXPECT_EQ(seen.writes[0], "HEAD\r\n\r\n");
    }
}

}  // namespace
