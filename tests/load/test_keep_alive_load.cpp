// Kept connections under bad input and load: clients that misbehave on a
// kept connection each get whole answers or a clean close while others are
// served without delay, and a storm of mixed clients leaves no child, no
// descriptor and no memory behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"

namespace {

struct KeptLoad : ::testing::Test {
    std::string dir;
    server_process server;
    leak_guard guard;
    std::string small = offset_bytes(11, 1024);
    std::string medium = offset_bytes(7000, 100 * 1024);

    void SetUp() override {
        dir = make_temp_dir();
        write_file(dir + "/small.bin", small);
        write_file(dir + "/medium.bin", medium);
    }
    void TearDown() override {
        stop_server(&server);
        remove_tree(dir);
    }
    void start(const env_list& env) {
        server_options options;
        options.data_dir = dir;
        options.extra_env = env;
        ASSERT_TRUE(start_server(&server, options));
        ASSERT_EQ(server.prefix.size(), 16u);
        ASSERT_EQ(fetch(small_request()).body, small);
        guard.take_baseline(server.pid);
    }
    std::string path(const std::string& name) const { return "/" + server.prefix + "/" + name; }
    std::string small_request() const { return get_request(path("small.bin")); }
    http_answer fetch(const std::string& request) {
        kept_client client(server.port);
        client.send(request);
        return client.next_answer();
    }
};

// Each bad client on its own kept connection, all at once, while a control
// client fetches on fresh connections: every bad client ends with whole
// answers or a clean close within its limits, and no control fetch waits.
TEST_F(KeptLoad, BadClientsGetWholeAnswersOrACleanClose) {
    constexpr int timeout_seconds = 2;
    constexpr int idle_seconds = 1;
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_KEEP_ALIVE_SECONDS", std::to_string(idle_seconds)},
                                   {"SHELFD_TIMEOUT_SECONDS", std::to_string(timeout_seconds)}}));
    const std::string request = small_request();
    // Each returns "" when the client saw what it should.
    struct bad_client {
        const char* note;
        std::function<std::string()> run;
    };
    // A loaded machine may not run a client thread for longer than the
    // server's idle limit or head timeout, and the server then rightly ends
    // the connection (or answers 408). Each client notes on its own clock
    // whether it kept pace: the server began to wait for bytes no earlier
    // than the client began to connect, or to send the request answered last
    // (pipelined bytes aside), so bytes sent within the limit of that moment
    // reached it in time. A try in which the client may have overrun a limit
    // judges nothing (std::nullopt) and is made again on a fresh connection;
    // a try in which it kept pace is judged, whatever it saw.
    struct pace {
        bool kept = true;
        // Bytes sent by sent_ms that the server waited for from no earlier
        // than from_ms, for at most limit_seconds (the clocks count whole
        // milliseconds: a few are given up).
        void note(int64_t from_ms, int64_t sent_ms, int limit_seconds) {
            if (sent_ms - from_ms >= limit_seconds * 1000 - 10) kept = false;
        }
    };
    using judged = std::optional<std::string>;
    auto judged_tries = [](const std::function<judged(pace&)>& attempt) -> std::string {
        constexpr int tries = 5;
        for (int t = 0; t < tries; t++) {
            pace p;
            judged outcome = attempt(p);
            if (outcome) return *outcome;
        }
        return "the client overran the server's limits in each of " + std::to_string(tries) + " tries";
    };
    // A problem, unless the client may have overrun a limit (then the try
    // judges nothing).
    auto unless_overran = [](const pace& p, const std::string& problem) -> judged {
        return p.kept ? judged(problem) : std::nullopt;
    };
    // Sends the first request on a connection made at connecting (the
    // head timeout runs from then); its answer must come whole. asked: when
    // the client began to send it, the earliest the idle wait after its
    // answer can begin.
    auto first_answer_ok = [&](kept_client& c, int64_t connecting, pace& p, int64_t& asked) {
        asked = monotonic_ms();
        bool sent = c.send(request);
        p.note(connecting, monotonic_ms(), timeout_seconds);
        return sent && c.next_answer().body == small;
    };
    const std::vector<bad_client> clients = {
        {"a second head sent slowly", [&] {
             return judged_tries([&](pace& p) -> judged {
                 int64_t connecting = monotonic_ms();
                 kept_client c(server.port);
                 int64_t asked;
                 if (!first_answer_ok(c, connecting, p, asked)) return unless_overran(p, "no first answer");
                 int64_t began = monotonic_ms();
                 bool first = true;
                 for (char byte : request) {
                     bool sent = c.send(std::string(1, byte));
                     int64_t now = monotonic_ms();
                     // The first byte ends the idle wait; the whole head
                     // then has the head timeout.
                     if (first) p.note(asked, now, idle_seconds);
                     p.note(began, now, timeout_seconds);
                     first = false;
                     if (!sent) return unless_overran(p, "send failed");
                     usleep(5000);
                 }
                 if (c.next_answer().body != small) return unless_overran(p, "the slow head's answer was wrong");
                 return "";
             });
         }},
        {"half a head and then silence", [&] {
             return judged_tries([&](pace& p) -> judged {
                 int64_t connecting = monotonic_ms();
                 kept_client c(server.port);
                 int64_t asked;
                 if (!first_answer_ok(c, connecting, p, asked)) return unless_overran(p, "no first answer");
                 c.send("GET " + path("small.bin") + " HTTP/1.1\r\nHo");
                 // Past the idle limit the server closes without a 408.
                 p.note(asked, monotonic_ms(), idle_seconds);
                 http_answer late = c.next_answer(false, 15000);
                 if (late.status_line != "HTTP/1.1 408 Request Timeout")
                     return unless_overran(p, "got '" + excerpt(late.raw, 80) + "'");
                 return c.closed_within(5000) ? "" : "open after the 408";
             });
         }},
        {"a head of 1 MiB", [&] {
             return judged_tries([&](pace& p) -> judged {
                 int64_t connecting = monotonic_ms();
                 kept_client c(server.port);
                 int64_t asked;
                 if (!first_answer_ok(c, connecting, p, asked)) return unless_overran(p, "no first answer");
                 std::string huge = "GET /" + std::string(1 << 20, 'a');
                 c.send(huge);  // the server may close before it took all
                 http_answer answer = c.next_answer(false, 15000);
                 if (answer.got_anything && answer.status_line != "HTTP/1.1 400 Bad Request")
                     return "got '" + excerpt(answer.raw, 80) + "'";
                 return c.closed_within(5000) ? "" : "open after the huge head";
             });
         }},
        {"10,000 tiny requests", [&] {
             return judged_tries([&](pace& p) -> judged {
                 int64_t connecting = monotonic_ms();
                 kept_client c(server.port);
                 std::string batch;
                 for (int i = 0; i < 100; i++) batch += request;
                 int answered = 0;
                 // The server waits for each batch from when it answered
                 // the one before, which it had no earlier than it was sent.
                 int64_t waiting_from = connecting;
                 int limit_seconds = timeout_seconds;
                 for (int round = 0; round < 100; round++) {
                     int64_t sending = monotonic_ms();
                     bool sent = c.send(batch);
                     p.note(waiting_from, monotonic_ms(), limit_seconds);
                     waiting_from = sending;
                     limit_seconds = idle_seconds;
                     if (!sent) break;  // closed after the cap
                     for (int i = 0; i < 100 && answered < 1000; i++) {
                         http_answer answer = c.next_answer();
                         if (!answer.got_anything) break;
                         if (answer.body != small) return "answer " + std::to_string(answered) + " wrong";
                         answered++;
                     }
                     if (answered == 1000) break;
                 }
                 if (answered != 1000)
                     return unless_overran(p, std::to_string(answered) + " answers, not the cap's 1000");
                 return c.closed_within(5000) ? "" : "open after the cap";
             });
         }},
        {"a burst of 100 pipelined", [&] {
             return judged_tries([&](pace& p) -> judged {
                 int64_t connecting = monotonic_ms();
                 kept_client c(server.port);
                 std::string burst;
                 for (int i = 0; i < 100; i++)
                     burst += get_request(path("medium.bin"), "GET", range_header(i * 1000, i * 1000 + 999));
                 bool sent = c.send(burst);
                 p.note(connecting, monotonic_ms(), timeout_seconds);
                 if (!sent) return unless_overran(p, "send failed");
                 for (int i = 0; i < 100; i++)
                     if (c.next_answer().body != medium.substr(static_cast<size_t>(i) * 1000, 1000))
                         return unless_overran(p, "answer " + std::to_string(i) + " wrong");
                 return "";
             });
         }},
        {"a request after the idle limit", [&] {
             return judged_tries([&](pace& p) -> judged {
                 int64_t connecting = monotonic_ms();
                 kept_client c(server.port);
                 int64_t asked;
                 if (!first_answer_ok(c, connecting, p, asked)) return unless_overran(p, "no first answer");
                 usleep(1600 * 1000);
                 c.send(request);
                 http_answer answer = c.next_answer(false, 3000);
                 return answer.got_anything ? "answered after the idle limit" : "";
             });
         }},
        {"pipelining without reading", [&]() -> std::string {
             kept_client c(server.port);
             std::string burst;
             for (int i = 0; i < 20; i++) burst += get_request(path("medium.bin"));
             // Write as long as the server takes requests, read nothing.
             int64_t until = monotonic_ms() + 3000;
             while (monotonic_ms() < until) {
                 if (send(c.fd, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) usleep(20000);
             }
             // The child gives the answer up within its send limits (the
             // other clients' children end meanwhile too).
             return wait_until([&] { return count_children(server.pid) == 0; }, 20000)
                        ? ""
                        : "the child of a client that reads nothing is still there";
         }},
    };

    std::atomic<bool> done{false};
    std::atomic<int64_t> slowest_control{0};
    std::atomic<int> control_wrong{0};
    std::thread control([&] {
        while (!done) {
            int64_t began = monotonic_ms();
            if (http_exchange(server.port, get_request(path("small.bin"), "GET", "Connection: close\r\n")).body != small)
                control_wrong++;
            int64_t took = monotonic_ms() - began;
            if (took > slowest_control) slowest_control = took;
            usleep(100 * 1000);
        }
    });
    std::vector<std::string> problems(clients.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); i++)
        threads.emplace_back([&, i] { problems[i] = clients[i].run(); });
    for (std::thread& t : threads) t.join();
    done = true;
    control.join();
    for (size_t i = 0; i < clients.size(); i++) EXPECT_EQ(problems[i], "") << clients[i].note;
    EXPECT_EQ(control_wrong, 0);
    EXPECT_LT(slowest_control, 2000) << "a control fetch waited behind the bad clients";
    guard.expect_nothing_left("after the bad clients");
}

// The storm of mixed clients with keep-alive on: each connection carries a
// few requests (whole files, ranges, HEAD, a bad request that closes it, a
// slow reader), every answer byte-exact; afterwards no child is left and the
// server holds no more descriptors or memory than before.
// No client means to idle: the idle limit is longer than any wait of the
// test, so a client thread that a loaded machine does not run for a while
// between an answer and its next request still finds its connection open
// (with a limit of seconds the server rightly closed it, and the request
// went unanswered). It also means that the children left after the storm
// must end with their clients' close, not at the idle limit.
TEST_F(KeptLoad, AStormOfMixedKeptClientsLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_KEEP_ALIVE_SECONDS", "120"}}));
    server_sampler sampler(server.pid, 50);
    std::vector<std::string> problems = run_parallel(300, 24, [&](int i) -> std::string {
        kept_client c(server.port);
        if (c.fd < 0) return "no connection";
        int requests = 1 + i % 12;
        for (int k = 0; k < requests; k++) {
            int kind = (i + k) % 6;
            int first = (i * 131 + k * 977) % 90000;
            int last = first + (i + k) % 5000;
            std::string want;
            std::string req;
            bool head = false;
            switch (kind) {
            case 0:
                req = small_request();
                want = small;
                break;
            case 1:
                req = get_request(path("medium.bin"));
                want = medium;
                break;
            case 2:
                req = get_request(path("medium.bin"), "GET", range_header(first, last));
                want = medium.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
                break;
            case 3:
                req = get_request(path("medium.bin"), "HEAD");
                head = true;
                break;
            case 4:
                if (k + 1 == requests && i % 3 == 0) {
                    // A bad request ends the connection.
                    c.send("NONSENSE\r\n\r\n");
                    http_answer bad = c.next_answer();
                    if (bad.status_line != "HTTP/1.1 400 Bad Request") return "bad request: " + excerpt(bad.raw, 80);
                    return c.closed_within(5000) ? "" : "open after a 400";
                }
                req = small_request();
                want = small;
                break;
            default: {
                // A reader that waits before it reads.
                req = get_request(path("medium.bin"));
                want = medium;
                break;
            }
            }
            if (!c.send(req)) return "send " + std::to_string(k) + " failed";
            if (kind == 5) usleep(20000);
            http_answer answer = c.next_answer(head, 30000);
            if (!answer.got_anything) return "request " + std::to_string(k) + ": no answer";
            if (head) {
                if (answer.header("Content-Length") != std::to_string(medium.size()) || !answer.body.empty())
                    return "HEAD " + std::to_string(k) + ": " + excerpt(answer.raw, 120);
            } else if (answer.body != want) {
                return "request " + std::to_string(k) + " (kind " + std::to_string(kind) + "): wrong body";
            }
            if (answer.has_header("Connection")) return "request " + std::to_string(k) + " closes";
        }
        return "";
    });
    sampler.stop();
    int wrong = 0;
    std::string listed;
    for (size_t i = 0; i < problems.size(); i++)
        if (!problems[i].empty() && ++wrong <= 10) listed += "\n  client " + std::to_string(i) + ": " + problems[i];
    EXPECT_EQ(wrong, 0) << listed;
    guard.expect_peak_bounded(sampler.peak(), "during the storm");
    guard.expect_nothing_left("after the storm");
}

}  // namespace
