// Faults under load: clients that vanish in the middle of a large body,
// oversized request heads, descriptor exhaustion of the server process, and
// the directory watch firing while a 1 GiB download runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "load_support.h"

namespace {

// The tests compare this text with whole answer bodies, and its length with Content-Length, so a
// change of even one character in the server's message fails the exhaustion test.
const std::string exhausted_text = "ERROR:error 2012 accept Too many open files";

// Fixture with a fresh data directory per test. SetUp does not start the server: a test first
// writes its large files, then calls start() with the environment and command prefix it needs.
struct FaultTest : ::testing::Test {
    std::string dir;
    server_process server;
    leak_guard guard;
    served_file small;

    void SetUp() override {
        dir = make_temp_dir();
        std::string bytes = offset_bytes(5, 1024);
        write_file(dir + "/small.bin", bytes);
        // The reference copy is built from the same bytes that went to disk, so answers are
        // compared with memory and the file is not read back.
        small = memory_file("small.bin", bytes);
    }
    void TearDown() override {
        // The server goes before its directory. It ends by itself when a directory entry
        // disappears, as the last test shows, so removing the tree first would trigger that.
        stop_server(&server);
        remove_tree(dir);
    }
    // A fatal assertion in here only returns from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(const env_list& env = {}, const std::vector<std::string>& wrap = {}) {
        server_options options;
        options.data_dir = dir;
        options.extra_env = env;
        options.wrap = wrap;
        ASSERT_TRUE(start_server(&server, options));
        ASSERT_EQ(server.prefix.size(), 16u);
        // One complete download warms the server up before the baseline is taken; otherwise what
        // the first request costs could count as a leak later.
        ASSERT_EQ(fetch_and_check(server.port, request_for(small), whole_file(small)), "");
        guard.take_baseline(server.pid);
    }
    std::string request_for(const served_file& file, const std::string& method = "GET",
                            const std::string& headers = "") const {
        return get_request("/" + server.prefix + "/" + file.name, method, headers);
    }
};

// Counts every problem but lists only the first ten: 25 problems give *failures = 25 and ten
// lines. An empty entry is skipped before the increment, and the printed index is the job number,
// since run_parallel keeps job order.
std::string joined_problems(const std::vector<std::string>& problems, int* failures) {
    std::string out;
    *failures = 0;
    for (size_t i = 0; i < problems.size(); i++)
        if (!problems[i].empty() && ++*failures <= 10) out += "\n  #" + std::to_string(i) + " " + problems[i];
    return out;
}

// ---- Clients that go away in the middle of a body ---------------------------

enum class abort_kind { close_after_some, reset_after_some, reset_at_once, shutdown_after_some };

// Requests a large body, checks the bytes it takes, then leaves as `kind` says.
std::string abort_mid_body(int port, const std::string& request, const expected_answer& expected,
                           abort_kind kind, int64_t take) {
    int fd = connect_client(port);
    if (fd < 0) return "cannot connect";
    if (!send_all(fd, request)) {
        close(fd);
        return "cannot send";
    }
    answer_checker checker(expected);
    // With reset_at_once nothing is read and `take` is ignored. The checker is then never fed,
    // stays ok, and the function returns success.
    if (kind != abort_kind::reset_at_once) {
        std::vector<char> buffer(65536);
        int64_t deadline = monotonic_ms() + 30000;
        // The loop ends when enough body has arrived, at the first wrong byte, at the deadline, or
        // when the peer closes. The last recv can overshoot `take` by less than one buffer.
        while (checker.ok() && checker.body_received() < take && monotonic_ms() < deadline) {
            struct pollfd entry = {fd, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, so the deadline is looked at
            // about once a second even when nothing arrives.
            if (poll(&entry, 1, 1000) <= 0) continue;
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            checker.feed(buffer.data(), static_cast<size_t>(n));
        }
        // Reports a shortage only if the bytes so far were right. After a mismatch the code falls
        // through, still leaves in the requested way, and returns the checker's own message.
        if (checker.ok() && checker.body_received() < take) {
            close(fd);
            return "the first " + std::to_string(take) + " body bytes did not arrive";
        }
    }
    if (kind == abort_kind::reset_after_some || kind == abort_kind::reset_at_once) {
        // Linger switched on with zero seconds makes close() drop the connection with a reset
        // instead of an orderly end. It has to be set before close().
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (kind == abort_kind::shutdown_after_some) shutdown(fd, SHUT_RDWR);
    close(fd);
    // finish() is deliberately not called: the body is incomplete by design, and only the bytes
    // that did arrive have to be right.
    return checker.ok() ? "" : checker.problem();
}

TEST_F(FaultTest, ClientsThatCloseOrResetMidBodyLeaveNoChildBehind) {
    // At 64 MiB the file is far larger than what an aborting client takes. Takes stay within 8 MiB
    // and ranges start below 32 MiB, so at least 32 MiB are on offer and each client leaves in
    // mid-body.
    served_file big = write_offset_file(dir, "big.bin", 64LL << 20);
    ASSERT_NO_FATAL_FAILURE(start());
    server_sampler sampler(server.pid, 50);
    int64_t began = monotonic_ms();

    // Whole downloads that must stay exact while the others abort.
    std::vector<std::string> steady_problems;
    // The thread writes steady_problems by reference, so the vector may be read only after join().
    // No fatal assertion may stand between here and the join: returning early would destroy a
    // joinable thread and terminate the process.
    std::thread steady([&] {
        steady_problems = run_parallel(24, 4, [&](int i) {
            // Jobs 0, 6, 12 and 18 fetch the whole file; the other 20 fetch ranges.
            if (i % 6 == 0) return fetch_and_check(server.port, request_for(big), whole_file(big), 120000);
            // The multiplier scatters the ranges over the file: job 1 starts at 2654435761 mod
            // 67108864 = 37190065. The product needs 64 bits.
            int64_t first = (static_cast<int64_t>(i) * 2654435761LL) % big.size;
            // Both ends are inclusive, so a range has 1 MiB + 1 bytes unless it is clamped to the
            // last byte of the file.
            int64_t last = std::min(big.size - 1, first + (1 << 20));
            return fetch_and_check(server.port, request_for(big, "GET", range_header(first, last)),
                                   file_range(big, first, last), 60000);
        });
    });

    constexpr int aborters = 80;
    std::vector<std::string> problems = run_parallel(aborters, 20, [&](int i) {
        // Relies on the enumerators having the values 0 to 3 in order, so adding or removing one
        // means changing the modulus. Together with the i % 3 choice below, twelve consecutive
        // clients cover each way of leaving for both whole and range requests.
        abort_kind kind = static_cast<abort_kind>(i % 4);
        // The amount grows with the index: client 1 takes 104730 bytes and client 79 takes
        // 8273592, just under 8 MiB. The added 1 keeps it above zero.
        int64_t take = 1 + (static_cast<int64_t>(i) * 104729) % (8 << 20);
        if (i % 3 == 0) {
            return abort_mid_body(server.port, request_for(big), whole_file(big), kind, take);
        }
        // Client 5, for example, starts at 36700165 mod 33554432 = 3145733. The range is open, so
        // it runs to the end of the file.
        int64_t first = (static_cast<int64_t>(i) * 7340033) % (32LL << 20);
        return abort_mid_body(server.port, request_for(big, "GET", range_header(first, -1)),
                              file_range(big, first, -1), kind, take);
    });
    steady.join();
    int64_t took = monotonic_ms() - began;

    int failures;
    // joined_problems sets `failures`, which is why it runs in its own statement before the
    // assertion reads the count.
    std::string listed = joined_problems(problems, &failures);
    EXPECT_EQ(failures, 0) << "aborting clients saw wrong bytes:" << listed;
    listed = joined_problems(steady_problems, &failures);
    EXPECT_EQ(failures, 0) << "downloads beside the aborting clients failed:" << listed;

    // A child whose client has gone must end at once, not keep retrying.
    int64_t settle_began = monotonic_ms();
    // Both pools have finished here, so no child has a client left and the expected count is
    // exactly zero.
    bool ended = wait_until([&] { return count_children(server.pid) == 0; }, 5000);
    EXPECT_TRUE(ended) << count_children(server.pid) << " children still there 5 s after their clients left";
    std::cout << "[ aborts   ] " << aborters << " aborting clients beside 24 downloads in " << took
              << " ms; children gone " << (monotonic_ms() - settle_began) << " ms after the last client\n";
    // Sampling goes on until the wait for the children is over, so the peak covers the aborts and
    // their aftermath.
    sampler.stop();
    guard.expect_peak_bounded(sampler.peak(), "with aborting clients");
    guard.expect_nothing_left("after the aborting clients");
    EXPECT_EQ(fetch_and_check(server.port, request_for(small), whole_file(small)), "");
}

// ---- Oversized heads -----------------------------------------------------------

struct flood_result {
    // Bytes accepted by the local socket. Some may still sit in kernel buffers, so this can be
    // more than the server has read.
    int64_t sent = 0;
    bool send_failed = false;
    bool closed = false;  // the server closed (or reset) the connection
    // The size is tested before appending, so the last piece can carry it slightly past 1 MiB.
    std::string raw;      // what came back, up to 1 MiB
    // Tells why the exchange did not end in an orderly way. A reset sets both this and `closed`.
    std::string note;
};

// Sends `start` and then `filler` over and over, up to `total` bytes, while
// reading whatever the server answers, until the server closes.
flood_result flood(int port, const std::string& start, const std::string& filler, int64_t total,
                   int timeout_ms) {
    flood_result result;
    int fd = connect_client(port);
    if (fd < 0) {
        result.note = "cannot connect";
        return result;
    }
    // With a blocking socket, a send to a server that has stopped reading could hang, and the
    // answer already waiting would not be read.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string piece;
    std::vector<char> buffer(65536);
    int64_t deadline = monotonic_ms() + timeout_ms;
    bool sending = true;
    while (monotonic_ms() < deadline) {
        if (sending && result.sent >= total) sending = false;
        // Writability is asked for only while there is something to send; otherwise poll would
        // return at once for an idle writable socket and the loop would spin.
        struct pollfd entry = {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        int ready = poll(&entry, 1, 500);
        if (ready <= 0) continue;
        // Reading comes before sending, and each successful read goes back to poll, so an early
        // answer is collected before more data is pushed. Hang-ups and errors come here too,
        // because recv reports them as end of stream or errno.
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                if (result.raw.size() < (1u << 20)) result.raw.append(buffer.data(), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) result.note = std::string("receive: ") + strerror(errno);
            // Reached on an orderly end and on a hard receive error such as a reset; both mean the
            // server let go of the connection.
            result.closed = true;
            break;
        }
        if (sending && (entry.revents & POLLOUT)) {
            piece.clear();
            // The data is one virtual stream, `start` followed by repeated `filler`, rebuilt from
            // the number of bytes already sent. A partial send therefore resumes at the exact
            // byte: with a 10-byte start and filler, position 23 continues at filler offset (23 -
            // 10) % 10 = 3. The filler must not be empty.
            int64_t at = result.sent;
            while (piece.size() < 262144 && at + static_cast<int64_t>(piece.size()) < total) {
                int64_t pos = at + static_cast<int64_t>(piece.size());
                if (pos < static_cast<int64_t>(start.size()))
                    piece += start.substr(static_cast<size_t>(pos));
                else
                    piece += filler.substr(static_cast<size_t>((pos - static_cast<int64_t>(start.size())) %
                                                               static_cast<int64_t>(filler.size())));
            }
            // Whole strings are appended, so the piece can run past the total. With a total of 25
            // and 10-byte strings it reaches 30 and is cut back to 25.
            if (at + static_cast<int64_t>(piece.size()) > total) piece.resize(static_cast<size_t>(total - at));
            // MSG_NOSIGNAL turns a write to a closed connection into an error code; the SIGPIPE
            // would otherwise end the test process.
            ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n > 0) {
                result.sent += n;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                result.send_failed = true;  // reset by the server: keep reading what it sent
                sending = false;
            }
        }
    }
    if (!result.closed && result.note.empty()) result.note = "no close within the time limit";
    close(fd);
    return result;
}

TEST_F(FaultTest, AFiftyMegabyteHeadIsCutAtTheBoundAndTheServerCarriesOn) {
    // A server without a bound would read all of it and wait for the end of
    // the head: 20 s later its 408 would show up instead of these answers.
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_TIMEOUT_SECONDS", "20"}}));
    constexpr int64_t total = 50LL * 1000 * 1000;
    const std::string path = "/" + server.prefix + "/small.bin";
    // Every head cut by the bound is refused, whatever part of it came.
    struct head_case {
        const char* note;
        std::string start;
        std::string filler;
    } cases[] = {
        {"one endless header line", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ", "abcdefghij"},
        {"endless header lines", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         "X-Filler: 0123456789abcdefghijklmnopqrstuvwxyz\r\n"},
        {"an endless request line", "GET /" + server.prefix + "/", "a"},
    };
    for (const head_case& c : cases) {
        int64_t began = monotonic_ms();
        flood_result result = flood(server.port, c.start, c.filler, total, 60000);
        int64_t took = monotonic_ms() - began;
        std::cout << "[ big head ] " << c.note << ": " << result.sent << " bytes sent, "
                  << result.raw.size() << " received, " << took << " ms\n";
        EXPECT_TRUE(result.closed) << c.note << ": " << result.note;
        // Half of the total, 25 million bytes, leaves room for data that the kernel accepted on
        // both sides but the server did not read.
        EXPECT_LT(result.sent, total / 2) << c.note << ": the server went on reading the head";
        http_answer answer = parse_answer(result.raw);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request") << c.note << ": " << excerpt(result.raw);
        EXPECT_NE(answer.body.find("Can't parse request."), std::string::npos) << c.note;
        EXPECT_TRUE(wait_until([&] { return count_children(server.pid) == 0; }, 10000))
            << c.note << ": the child did not end";
        EXPECT_TRUE(is_running(server)) << c.note;
        EXPECT_EQ(fetch_and_check(server.port, request_for(small), whole_file(small)), "") << c.note;
    }
    guard.expect_nothing_left("after the oversized heads");
}

// ---- Descriptor exhaustion ---------------------------------------------------

void run_prlimit(pid_t pid, const std::string& nofile) {
    // The value has the form soft:hard, and the change applies to the process while it runs.
    std::string command = "prlimit --pid " + std::to_string(pid) + " --nofile=" + nofile;
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

TEST_F(FaultTest, DescriptorExhaustionSetsTheErrorStateWithoutSpinningAndServingResumes) {
    if (prlimit_command().empty()) GTEST_SKIP() << "prlimit not installed";
    // The soft limit of 16 is what the server runs into. The high hard limit allows the soft one
    // to be raised again later in the test. The long timeout keeps the half-sent heads below alive
    // through the pauses.
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_TIMEOUT_SECONDS", "120"}}, {"prlimit", "--nofile=16:4096", "--"}));
    const std::string file_request = request_for(small);

    // Idle connections far beyond 16 cost the server no descriptor: each is
    // held by its child, so the server keeps serving normally.
    constexpr int idle_count = 60;
    std::vector<int> idle;
    // A complete request line without the blank line that ends the head, so the child keeps
    // waiting until the test sends the final "\r\n" much later.
    const std::string half_head = "GET /" + server.prefix + "/small.bin HTTP/1.1\r\n";
    for (int i = 0; i < idle_count; i++) {
        int fd = connect_client(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, half_head));
        idle.push_back(fd);
    }
    // Descriptors are compared only once every idle connection has its child; earlier, the server
    // could still be holding an accepted socket.
    ASSERT_TRUE(wait_until([&] { return count_children(server.pid) >= idle_count; }, 30000))
        << count_children(server.pid) << " children for " << idle_count << " idle connections";
    EXPECT_LE(count_descriptors(server.pid), guard.base.descriptors);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(fetch_and_check(server.port, file_request, whole_file(small)), "") << "before exhaustion";

    // Exhaust: lower the limit to the server's lowest free descriptor, so
    // that the next accept fails with EMFILE.
    int lowest_free = lowest_free_descriptor(server.pid);
    // The limit is one more than the highest number that may be allocated. If 7 were the lowest
    // free descriptor, a limit of 7 would allow only 0 to 6, all in use. Descriptors already open
    // keep working.
    ASSERT_NO_FATAL_FAILURE(run_prlimit(server.pid, std::to_string(lowest_free) + ":4096"));
    constexpr int queued_count = 20;
    std::vector<int> queued;
    for (int i = 0; i < queued_count; i++) {
        int fd = connect_client(server.port);  // completes in the backlog
        ASSERT_GE(fd, 0);
        // The first pending client asks for the login route and the rest for the file, because the
        // two are answered differently in the error state.
        ASSERT_TRUE(send_all(fd, i == 0 ? get_request("/_LOGIN_/" + server.password) : file_request));
        queued.push_back(fd);
    }
    // Gives the server time to run into the failing accept, so that the measurement below covers
    // only the steady state.
    usleep(300000);
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    long cpu_before = cpu_ticks(server.pid);
    int64_t wall_before = monotonic_ms();
    usleep(1500000);
    long cpu_used = cpu_ticks(server.pid) - cpu_before;
    int64_t wall = monotonic_ms() - wall_before;
    std::cout << "[ nofile   ] server used " << cpu_used << " ticks of " << ticks_per_second << "/s over "
              << wall << " ms with " << queued_count << " connections pending\n";
    // Allows a quarter of one processor: at 100 ticks per second over 1500 ms that is 100 * 1500 /
    // 1000 / 4 = 37 ticks. A busy loop would use about 150.
    EXPECT_LT(cpu_used, ticks_per_second * wall / 1000 / 4) << "the accept loop spins while accept fails";
    EXPECT_TRUE(is_running(server));
    EXPECT_EQ(count_children(server.pid), idle_count) << "a connection was handed on while accept failed";
    for (int fd : queued) {
        struct pollfd entry = {fd, POLLIN, 0};
        // With a zero timeout, 0 means neither data nor a close is waiting.
        EXPECT_EQ(poll(&entry, 1, 0), 0) << "a pending client got something while accept failed";
    }

    // Raise the limit: the pending connections are served now, in the error state.
    ASSERT_NO_FATAL_FAILURE(run_prlimit(server.pid, "4096:4096"));
    std::vector<closed_read> queued_reads = read_all_until_close(queued, 30000);
    for (int i = 0; i < queued_count; i++) {
        close(queued[static_cast<size_t>(i)]);
        EXPECT_GE(queued_reads[static_cast<size_t>(i)].closed_ms, 0) << "pending client " << i << " not closed";
        http_answer answer = parse_answer(queued_reads[static_cast<size_t>(i)].raw);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << "pending client " << i;
        if (i == 0) {
            EXPECT_EQ(answer.body, server.prefix) << "the login route works in the error state";
        } else {
            EXPECT_EQ(answer.body, exhausted_text) << "pending client " << i;
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(exhausted_text.size()));
        }
    }
    // The error state stays for later clients.
    std::vector<std::string> later = run_parallel(40, 8, [&](int) {
        // The request names the file, yet the expected body is the error text under a 200 status.
        // `fill` stays empty, so exact_body is what gets compared.
        expected_answer e;
        e.status_line = "HTTP/1.1 200 Ok";
        e.content_length = static_cast<int64_t>(exhausted_text.size());
        e.body_size = e.content_length;
        e.exact_body = exhausted_text;
        return fetch_and_check(server.port, file_request, e, 30000);
    });
    int failures;
    std::string listed = joined_problems(later, &failures);
    EXPECT_EQ(failures, 0) << "answers in the error state:" << listed;

    // Children forked before the error state still serve the file itself.
    std::vector<std::string> early(idle.size());
    for (size_t i = 0; i < idle.size(); i++) {
        // This single line end completes the head begun with half_head.
        if (!send_all(idle[i], "\r\n")) early[i] = "cannot finish the head";
    }
    // Connections whose send failed are read as well, which keeps the indexes of the results in
    // step with `idle`.
    std::vector<closed_read> early_reads = read_all_until_close(idle, 30000);
    for (size_t i = 0; i < idle.size(); i++) {
        close(idle[i]);
        if (!early[i].empty()) continue;
        answer_checker checker(whole_file(small));
        checker.feed(early_reads[i].raw.data(), early_reads[i].raw.size());
        checker.finish();
        // A connection that was not closed is reported ahead of a content problem.
        early[i] = early_reads[i].closed_ms < 0 ? "not closed after the answer" : checker.problem();
    }
    listed = joined_problems(early, &failures);
    EXPECT_EQ(failures, 0) << "children forked before the error state:" << listed;
    guard.expect_nothing_left("after the exhaustion");
}

// ---- The watch firing during a download -----------------------------------------

TEST_F(FaultTest, TheWatchFiringMidDownloadLetsItFinishAndTheServerExitsZero) {
    constexpr int64_t size = 1LL << 30;
    served_file huge = write_marked_sparse_file(dir, "huge.bin", size);
    // Must exist before the server starts, since its removal is what makes the watch fire.
    write_file(dir + "/gone.txt", "soon gone");
    // The download's child outlives the server: adopt it to see how it ends.
    struct subreaper {
        subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
        ~subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } adopt;
    ASSERT_NO_FATAL_FAILURE(start());

    int fd = connect_client(server.port);
    ASSERT_GE(fd, 0);
    int small_buffer = 65536;
    // A small receive buffer keeps the kernel from taking in much of the file, so the sender stays
    // blocked in mid-body whenever the test stops reading.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    ASSERT_TRUE(send_all(fd, request_for(huge)));
    answer_checker checker(whole_file(huge));
    std::vector<char> buffer(1 << 20);
    // Returns true when nothing came within a second, leaving the time limit to the caller, and
    // false on a close, an error or a wrong byte. `most` must not exceed the buffer's 1 MiB.
    auto receive = [&](size_t most) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 1000) <= 0) return true;
        ssize_t n = recv(fd, buffer.data(), most, 0);
        if (n <= 0) return false;
        checker.feed(buffer.data(), static_cast<size_t>(n));
        return checker.ok();
    };

    // Slowly at first.
    int64_t slow_deadline = monotonic_ms() + 20000;
    // At most 64 KiB per 10 ms pause means that 4 MiB take at least 64 rounds, or 640 ms.
    while (checker.body_received() < (4 << 20) && monotonic_ms() < slow_deadline) {
        if (!receive(65536)) break;
        usleep(10000);
    }
    ASSERT_TRUE(checker.ok()) << checker.problem();
    ASSERT_GE(checker.body_received(), 4 << 20) << "the download does not start";
    // The sender's pid has to be taken now; once the server has ended, the child can no longer be
    // found through its parent.
    std::vector<process_info> children = children_of(server.pid);
    ASSERT_EQ(children.size(), 1u) << "one child sends the download";
    pid_t sender = children[0].pid;

    // The watch fires: the server ends with status 0 while the child sends.
    ASSERT_EQ(unlink((dir + "/gone.txt").c_str()), 0);
    // Copied before wait_exit gets a pointer to the server object, so the port check below does
    // not depend on what that call leaves in it.
    int port = server.port;
    // Nothing is read during this wait, so full socket buffers hold the sender back and it cannot
    // finish before the server ends.
    EXPECT_EQ(wait_exit(&server, 20000), 0) << "the server did not end after the entry went away";
    EXPECT_LT(checker.body_received(), size) << "the download ended before the watch fired";
    // State 0 is taken as gone and Z as ended but not yet reaped; a sender in mid-download must be
    // neither.
    char state = process_state(sender);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the sending child ended with the server";
    // A child that kept an inherited copy of the listening descriptor would hold the port open
    // after its parent's end.
    EXPECT_FALSE(port_is_listening(port)) << "the listening socket outlived the server";

    // The rest at full speed, byte-exact.
    int64_t began = monotonic_ms();
    int64_t deadline = began + 240000;
    bool closed = false;
    while (checker.ok() && monotonic_ms() < deadline) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 1000) <= 0) continue;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // An error also counts as closed here; if it cut the body short, finish() reports that
        // below.
        if (n <= 0) {
            closed = true;
            break;
        }
        checker.feed(buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    std::cout << "[ watch    ] rest of the 1 GiB download after the server's end took "
              << (monotonic_ms() - began) << " ms\n";
    EXPECT_TRUE(closed) << "the download did not end in time; " << checker.body_received() << " bytes";
    checker.finish();
    EXPECT_TRUE(checker.ok()) << checker.problem();

    // The adopted child ends with status 0 after its complete answer.
    int status = -1;
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, filling
    // in the status. For a process that was not adopted it would return -1 until the time ran out.
    bool reaped = wait_until([&] { return waitpid(sender, &status, WNOHANG) == sender; }, 30000);
    EXPECT_TRUE(reaped) << "the sending child did not end";
    if (reaped) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
}

}  // namespace
