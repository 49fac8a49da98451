// Connections that carry many requests (SHELFD_KEEP_ALIVE_SECONDS): which
// answers keep the connection and which close it, pipelined requests, the
// idle limit, the request cap, the server's end seen by waiting children,
// the child cap counting connections, and every answer byte for byte the
// one a fresh connection gets.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

namespace {

// The header block with the lines that differ between two equal answers
// (Date) or between a kept and a closing one (Connection) left out.
std::string comparable_head(const http_answer& answer) {
    std::string out;
    for (const auto& [name, value] : answer.headers)
        if (name != "Date" && name != "Connection") out += name + ": " + value + "\r\n";
    return answer.status_line + "\r\n" + out;
}

struct KeepAlive : ::testing::Test {
    std::string dir;
    server_process server;
    void SetUp() override {
        dir = make_temp_dir();
        write_file(dir + "/small.txt", "small text body\n");
        write_file(dir + "/offsets.bin", offset_bytes(5, 300000));
        mkdir((dir + "/books").c_str(), 0755);
        write_file(dir + "/books/index.html", "<p>index</p>");
        // The entry's bytes go out as they are stored (a deflated one in a
        // gzip member): no real compression is needed.
        test_support::zip_layout z = test_support::layout_zip(
            {{.name = "mimetype", .data = "application/epub+zip"},
             {.name = "OEBPS/chapter1.xhtml", .data = "raw deflate", .method = 8, .size = 77, .crc32 = 0x04030201}});
        ASSERT_TRUE(test_support::write_zip(z, dir + "/books/book.epub"));
    }
    void TearDown() override {
        stop_server(&server);
        remove_tree(dir);
    }
    void start(const env_list& env) { ASSERT_TRUE(start_server_on(&server, dir, env)); }
    std::string path(const std::string& name) const { return "/" + server.prefix + "/" + name; }
};

env_list keep_alive_env(const char* seconds = "5") {
    return {{"SHELFD_KEEP_ALIVE_SECONDS", seconds},
            {"SHELFD_ARCHIVE_ENTRIES", "1"},
            {"SHELFD_ALLOW_ORIGINS", "https://reader.example"}};
}

// Requests that keep the connection, one after another on one connection:
// each answer is the one a fresh connection to a server without keep-alive
// gets (but Date and the Connection line), has an exact Content-Length, and
// no "Connection: close"; HTTP/1.0 asking for keep-alive gets
// "Connection: keep-alive". With the test hook that copies bodies through
// the read window as well.
TEST_F(KeepAlive, KeptAnswersAreTheAnswersOfFreshConnections) {
    struct request_case {
        const char* note;
        std::string request;
        bool head;
    };
    for (const char* copy : {"0", "1"}) {
        SCOPED_TRACE(std::string("SHELFD_TEST_COPY_BODIES=") + copy);
        env_list plain_env = keep_alive_env();
        plain_env.erase(plain_env.begin());
        plain_env.push_back({"SHELFD_TEST_COPY_BODIES", copy});
        env_list kept_env = keep_alive_env();
        kept_env.push_back({"SHELFD_TEST_COPY_BODIES", copy});
        server_process plain;
        ASSERT_TRUE(start_server_on(&plain, dir, plain_env));
        start(kept_env);
        // The same access prefix in both, so that the answers compare: each
        // case names its path relative to the prefix.
        auto cases_for = [](const std::string& prefix) {
            std::string p = "/" + prefix + "/";
            return std::vector<request_case>{
                {"whole file", get_request(p + "small.txt"), false},
                {"range", get_request(p + "offsets.bin", "GET", "Range: bytes=1000-70999\r\n"), false},
                {"HEAD", get_request(p + "offsets.bin", "HEAD"), true},
                {"HEAD of a range", get_request(p + "offsets.bin", "HEAD", "Range: bytes=5-\r\n"), true},
                {"a large body", get_request(p + "offsets.bin"), false},
                {"an index file", get_request(p + "books/"), false},
                {"a stored entry", get_request(p + "books/book.epub/mimetype"), false},
                {"a deflated entry, gzip", get_request(p + "books/book.epub/OEBPS/chapter1.xhtml", "GET",
                                                      "Accept-Encoding: gzip\r\n"), false},
                {"a deflated entry, plain", get_request(p + "books/book.epub/OEBPS/chapter1.xhtml"), false},
                {"cross-origin", get_request(p + "small.txt", "GET", "Origin: https://reader.example\r\n"), false},
                {"preflight", "OPTIONS " + p + "small.txt HTTP/1.1\r\nHost: x\r\nOrigin: https://reader.example\r\n"
                              "Access-Control-Request-Method: GET\r\n\r\n", false},
                {"login", get_request("/_LOGIN_/open-sesame"), false},
            };
        };
        std::vector<request_case> plain_cases = cases_for(plain.prefix);
        std::vector<request_case> kept_cases = cases_for(server.prefix);
        kept_client client(server.port);
        ASSERT_GE(client.fd, 0);
        for (size_t i = 0; i < kept_cases.size(); i++) {
            SCOPED_TRACE(kept_cases[i].note);
            http_answer fresh = http_exchange(plain.port, plain_cases[i].request);
            ASSERT_TRUE(client.send(kept_cases[i].request));
            http_answer kept = client.next_answer(kept_cases[i].head);
            ASSERT_TRUE(kept.got_anything) << "the kept connection ended";
            EXPECT_EQ(fresh.header("Connection"), "close");
            EXPECT_FALSE(kept.has_header("Connection")) << kept.head;
            std::string fresh_head = comparable_head(fresh);
            std::string kept_head = comparable_head(kept);
            // The access prefix differs between the two servers: the login
            // answer's body is its own prefix.
            if (std::string(kept_cases[i].note) == "login") {
                EXPECT_EQ(kept.body, server.prefix);
                EXPECT_EQ(fresh.body, plain.prefix);
                continue;
            }
            EXPECT_EQ(kept_head, fresh_head);
            EXPECT_EQ(kept.body, fresh.body);
            // A 204 (the preflight's) has no body and says no length.
            if (kept.status_line.find(" 204 ") == std::string::npos) {
                ASSERT_TRUE(kept.has_header("Content-Length")) << kept.head;
                if (!kept_cases[i].head) {
                    EXPECT_EQ(kept.header("Content-Length"), std::to_string(kept.body.size()));
                }
            }
        }
        // A 304 says no length it does not send, and keeps the connection.
        ASSERT_TRUE(client.send(get_request(path("small.txt"))));
        std::string etag = client.next_answer().header("ETag");
        ASSERT_FALSE(etag.empty());
        ASSERT_TRUE(client.send(get_request(path("small.txt"), "GET", "If-None-Match: " + etag + "\r\n")));
        http_answer unchanged = client.next_answer();
        EXPECT_NE(unchanged.status_line.find(" 304 "), std::string::npos) << unchanged.raw;
        EXPECT_FALSE(unchanged.has_header("Connection"));
        // HTTP/1.0 asking for keep-alive.
        ASSERT_TRUE(client.send("GET " + path("small.txt") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        http_answer old = client.next_answer();
        EXPECT_EQ(old.header("Connection"), "keep-alive") << old.head;
        EXPECT_EQ(old.body, "small text body\n");
        // Still open: one more.
        ASSERT_TRUE(client.send(get_request(path("small.txt"))));
        EXPECT_EQ(client.next_answer().body, "small text body\n");
        stop_server(&plain);
        stop_server(&server);
    }
}

// What closes a kept connection after its answer (with "Connection: close"
// on the answers that say so), each after one kept request.
TEST_F(KeepAlive, AnswersThatCloseTheConnection) {
    start(keep_alive_env());
    struct closing_case {
        const char* note;
        std::string request;
        bool answered;  // false: the connection closes without an answer
    };
    const closing_case cases[] = {
        {"404", get_request(path("missing.txt")), true},
        {"400", "GARBAGE\r\n\r\n", true},
        {"501", "BREW " + path("small.txt") + " HTTP/1.1\r\n\r\n", true},
        {"redirect of a directory", get_request(path("books")), true},
        {"the client's Connection: close", get_request(path("small.txt"), "GET", "Connection: close\r\n"), true},
        {"HTTP/1.0 without keep-alive", "GET " + path("small.txt") + " HTTP/1.0\r\n\r\n", true},
        {"a POST with a body", get_request(path("small.txt"), "POST", "Content-Length: 5\r\n") + "hello", true},
        {"a body sent chunked", get_request(path("small.txt"), "POST", "Transfer-Encoding: chunked\r\n") +
                                    "5\r\nhello\r\n0\r\n\r\n", true},
        {"no access prefix", get_request("/small.txt"), false},
    };
    for (const closing_case& c : cases) {
        SCOPED_TRACE(c.note);
        kept_client client(server.port);
        ASSERT_TRUE(client.send(get_request(path("small.txt"))));
        http_answer first = client.next_answer();
        ASSERT_EQ(first.body, "small text body\n");
        ASSERT_FALSE(first.has_header("Connection"));
        ASSERT_TRUE(client.send(c.request));
        if (c.answered) {
            http_answer answer = client.next_answer();
            ASSERT_TRUE(answer.got_anything);
            EXPECT_EQ(answer.header("Connection"), "close") << answer.head;
        }
        EXPECT_TRUE(client.closed_within(5000)) << "still open after the answer";
        EXPECT_EQ(client.pending, "") << "bytes after the answer";
    }
}

// Pipelined requests: a burst of 100 written at once gets 100 answers in
// order, each whole; bytes of the next head that come with a head are kept
// for the next round, never mixed into anything.
TEST_F(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
    start(keep_alive_env());
    const std::string offsets = offset_bytes(5, 300000);
    std::string burst;
    std::vector<std::string> wanted;
    for (int i = 0; i < 100; i++) {
        int first = i * 997 % 200000;
        int last = first + i * 13;
        burst += get_request(path("offsets.bin"), "GET",
                             "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n");
        wanted.push_back(offsets.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
    }
    kept_client client(server.port);
    // The burst in one write, then the last request split across two.
    ASSERT_TRUE(client.send(burst));
    for (size_t i = 0; i < wanted.size(); i++) {
        http_answer answer = client.next_answer();
        ASSERT_EQ(answer.status_line.substr(9, 3), "206") << "answer " << i << ": " << answer.raw.substr(0, 300);
        ASSERT_EQ(answer.body, wanted[i]) << "answer " << i;
    }
    std::string last = get_request(path("small.txt"));
    ASSERT_TRUE(client.send(last.substr(0, 10)));
    usleep(100 * 1000);
    ASSERT_TRUE(client.send(last.substr(10)));
    EXPECT_EQ(client.next_answer().body, "small text body\n");
    EXPECT_EQ(client.pending, "");
}

// A connection waits at most the idle limit for its next head; a head that
// has begun has the read timeout of any head. A request sent after the idle
// limit finds the connection closed.
TEST_F(KeepAlive, TheIdleLimitClosesAWaitingConnection) {
    start({{"SHELFD_KEEP_ALIVE_SECONDS", "1"}, {"SHELFD_TIMEOUT_SECONDS", "3"}});
    kept_client idle(server.port);
    ASSERT_TRUE(idle.send(get_request(path("small.txt"))));
    ASSERT_EQ(idle.next_answer().body, "small text body\n");
    int64_t answered = monotonic_ms();
    EXPECT_TRUE(idle.closed_within(3000));
    int64_t waited = monotonic_ms() - answered;
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 2500);
    EXPECT_EQ(idle.pending, "");

    // A head begun within the idle limit may take the read timeout.
    kept_client slow(server.port);
    ASSERT_TRUE(slow.send(get_request(path("small.txt"))));
    ASSERT_EQ(slow.next_answer().body, "small text body\n");
    std::string second = get_request(path("small.txt"));
    ASSERT_TRUE(slow.send(second.substr(0, 5)));
    usleep(1800 * 1000);
    ASSERT_TRUE(slow.send(second.substr(5)));
    EXPECT_EQ(slow.next_answer().body, "small text body\n");
}

// At most 1,000 requests on one connection: the thousandth answer says
// "Connection: close" and the connection ends, whatever else was sent.
TEST_F(KeepAlive, AConnectionCarriesAtMostAThousandRequests) {
    start(keep_alive_env());
    kept_client client(server.port);
    const std::string request = get_request(path("small.txt"));
    std::string batch;
    for (int i = 0; i < 50; i++) batch += request;
    int answers = 0;
    http_answer last;
    for (int round = 0; round < 21 && client.send(batch); round++) {
        for (int i = 0; i < 50 && answers < 1000; i++) {
            last = client.next_answer();
            if (!last.got_anything) break;
            ASSERT_EQ(last.body, "small text body\n") << "answer " << answers;
            answers++;
        }
        if (answers == 1000) break;
    }
    EXPECT_EQ(answers, 1000);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(client.closed_within(5000));
}

// The card's end ends children that wait for a next request within 100 ms
// (within a second here, for a busy machine), while a child that sends
// finishes its answer; a stopped server ends them too.
TEST_F(KeepAlive, TheServersEndClosesWaitingConnections) {
    const std::string big = dir + "/big.bin";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
    for (bool card : {true, false}) {
        SCOPED_TRACE(card ? "card gone" : "SIGTERM");
        start(keep_alive_env("600"));
        kept_client idle(server.port);
        ASSERT_TRUE(idle.send(get_request(path("small.txt"))));
        ASSERT_EQ(idle.next_answer().body, "small text body\n");
        int sender = connect_client(server.port, 4096);
        ASSERT_GE(sender, 0);
        ASSERT_TRUE(send_all(sender, get_request(path("big.bin"))));
        usleep(300 * 1000);
        int64_t ended = monotonic_ms();
        if (card) {
            unlink((dir + "/small.txt").c_str());
            EXPECT_EQ(wait_exit(&server, 5000), 0);
        } else {
            EXPECT_EQ(stop_server(&server), 1);
        }
        EXPECT_TRUE(idle.closed_within(1000)) << "an idle kept connection outlived its server";
        EXPECT_LT(monotonic_ms() - ended, 1500);
        std::string rest = read_until_close(sender, 60000);
        size_t body_start = rest.find("\r\n\r\n");
        if (card) {
            ASSERT_NE(body_start, std::string::npos);
            EXPECT_EQ(rest.size() - body_start - 4, static_cast<size_t>(64 << 20)) << "the answer was cut";
            write_file(dir + "/small.txt", "small text body\n");
        } else {
            EXPECT_LT(rest.size(), static_cast<size_t>(64 << 20)) << "a stopped server's child went on sending";
        }
        close(sender);
        server = server_process{};
    }
}

// The child cap counts connections: a kept connection holds its slot while
// it waits for its next request, but gives it up as soon as a client waits
// for one (the server asks an idle child to end), so that a client with more
// connections than the cap is never held for the idle limit.
TEST_F(KeepAlive, AWaitingClientGetsTheSlotOfAnIdleKeptConnection) {
    env_list env = keep_alive_env("30");
    env.push_back({"SHELFD_MAX_CHILDREN", "2"});
    start(env);
    ASSERT_TRUE(wait_until([&] { return count_children(server.pid) == 0; }, 5000));  // the login's child
    kept_client first(server.port), second(server.port);
    for (kept_client* holder : {&first, &second}) {
        ASSERT_TRUE(holder->send(get_request(path("small.txt"))));
        ASSERT_EQ(holder->next_answer().body, "small text body\n");
    }
    EXPECT_EQ(count_children(server.pid), 2);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        kept_client waiting(server.port);
        int64_t sent = monotonic_ms();
        ASSERT_TRUE(waiting.send(get_request(path("small.txt"))));
        http_answer served = waiting.next_answer(false, 10000);
        EXPECT_EQ(served.body, "small text body\n");
        EXPECT_LT(monotonic_ms() - sent, 3000) << "the waiting client waited for an idle limit";
    }
    // One or both holders gave their slots up; the server never ran more
    // children than the cap.
    EXPECT_TRUE(first.closed_within(2000) || second.closed_within(2000));
}

// Without the setting, or with 0, every answer closes as ever; a value out
// of 0-3600 is refused at start-up.
TEST_F(KeepAlive, OffByDefaultAndBadValuesAreRefused) {
    for (const char* value : {"", "0"}) {
        SCOPED_TRACE(std::string("value '") + value + "'");
        start(value[0] ? env_list{{"SHELFD_KEEP_ALIVE_SECONDS", value}} : env_list{});
        http_answer answer = http_exchange(server.port, get_request(path("small.txt")));
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_EQ(answer.body, "small text body\n");
        stop_server(&server);
        server = server_process{};
    }
    for (const char* bad : {"3601", "-1", "5s", " 5", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        run_result run = run_shelfd({dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_KEEP_ALIVE_SECONDS", bad}});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("SHELFD_KEEP_ALIVE_SECONDS"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

}  // namespace
