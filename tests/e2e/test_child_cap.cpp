// The cap on the number of children (SHELFD_MAX_CHILDREN), through the real
// server: clients beyond the cap wait in the listen backlog and are answered
// in turn, none refused; without a cap every connection gets its child.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "harness.h"

namespace {

// Waits up to timeout_ms until the server has exactly `want` children.
bool wait_for_children(pid_t parent, int want, int timeout_ms) {
    return wait_until([&] { return count_children(parent) == want; }, timeout_ms);
}

// True when bytes (or the close) are waiting on fd within timeout_ms.
bool readable_within(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

struct ChildCap : server_test {
    void SetUp() override {
        server_test::SetUp();
        write_file(dir + "/book.epub", "the book");
    }
    void start(const std::string& cap) {
        server_test::start(cap.empty() ? env_list{} : env_list{{"SHELFD_MAX_CHILDREN", cap}});
        ASSERT_TRUE(wait_for_children(server.pid, 0, 10000));
    }
};

// True when the server has exactly `want` children and still has after a
// pause: the count the accept loop keeps, not a passing moment.
bool settles_at(pid_t parent, int want) {
    if (!wait_for_children(parent, want, 10000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return count_children(parent) == want;
}

TEST_F(ChildCap, SlowClientsAreAnsweredInTurnNoneRefused) {
    start("2");
    const int clients = 10;
    std::vector<int> fds;
    for (int i = 0; i < clients; i++) {
        int fd = connect_client(server.port);
        ASSERT_GE(fd, 0) << "client " << i << " was refused";
        // Half a head: the child that takes it waits for the rest.
        ASSERT_TRUE(send_all(fd, "GET /" + server.prefix + "/book.epub HTTP/1.1\r\n"));
        fds.push_back(fd);
    }
    // Two are taken in; the other eight wait in the listen backlog.
    ASSERT_TRUE(settles_at(server.pid, 2)) << count_children(server.pid) << " children";

    // The clients finish their heads in the order they came: each is
    // answered, and its slot goes to the next one waiting, never more.
    for (int i = 0; i < clients; i++) {
        ASSERT_TRUE(send_all(fds[i], "Host: 127.0.0.1\r\n\r\n")) << "client " << i;
        http_answer answer = parse_answer(read_until_close(fds[i]));
        close(fds[i]);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << "client " << i;
        EXPECT_EQ(answer.body, "the book") << "client " << i;
        EXPECT_TRUE(settles_at(server.pid, std::min(2, clients - i - 1))) << "after client " << i;
    }
    EXPECT_EQ(count_children(server.pid), 0) << "no child is left, not even a zombie";
    EXPECT_TRUE(is_running(server));
}

TEST_F(ChildCap, LoginWaitsForAFreeSlot) {
    start("2");
    int slow[2];
    for (int& fd : slow) {
        fd = connect_client(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /"));
    }
    ASSERT_TRUE(wait_for_children(server.pid, 2, 10000));
    int login_fd = connect_client(server.port);
    ASSERT_GE(login_fd, 0) << "the connection is taken into the backlog, not refused";
    ASSERT_TRUE(send_all(login_fd, get_request("/_LOGIN_/" + server.password)));
    EXPECT_FALSE(readable_within(login_fd, 500)) << "no slot is free yet";
    EXPECT_EQ(count_children(server.pid), 2);

    // One slow client gives up: its slot goes to the login.
    close(slow[0]);
    http_answer login = parse_answer(read_until_close(login_fd));
    close(login_fd);
    EXPECT_EQ(login.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(login.body, server.prefix);
    close(slow[1]);
    EXPECT_TRUE(wait_for_children(server.pid, 0, 10000));
}

TEST_F(ChildCap, WithoutACapEveryConnectionGetsItsChild) {
    for (const char* cap : {"", "0"}) {
        start(cap);
        std::vector<int> fds;
        for (int i = 0; i < 6; i++) {
            int fd = connect_client(server.port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        EXPECT_TRUE(wait_for_children(server.pid, 6, 10000)) << "cap '" << cap << "'";
        for (int fd : fds) close(fd);
        EXPECT_TRUE(wait_for_children(server.pid, 0, 10000));
        stop_server(&server);
    }
}

TEST_F(ChildCap, CapOfOneStillServesEveryone) {
    start("1");
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(5);
    for (int i = 0; i < 5; i++)
        threads.emplace_back([&, i] {
            bodies[i] = http_exchange(server.port, get_request("/" + server.prefix + "/book.epub")).body;
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& body : bodies) EXPECT_EQ(body, "the book");
    EXPECT_TRUE(wait_for_children(server.pid, 0, 10000));
}

TEST(ChildCapSetting, BadValuesAreRefusedAtStartUp) {
    std::string dir = make_temp_dir();
    int port = free_port();
    for (const char* bad : {"-1", "10001", "abc", "2x", " 2", "99999999999999999999", "1.5"}) {
        run_result result = run_shelfd({dir}, {{"SHELFD_PASSWORD", "pw"},
                                               {"SHELFD_PORT", std::to_string(port)},
                                               {"SHELFD_MAX_CHILDREN", bad}},
                                        3000);
        EXPECT_EQ(result.status, 1) << bad;
        EXPECT_NE(result.err.find("SHELFD_MAX_CHILDREN"), std::string::npos) << bad << ": " << result.err;
        EXPECT_FALSE(port_is_listening(port)) << bad;
    }
    // The edges of the range and the empty value (unset) start the server.
    for (const char* good : {"0", "1", "10000", ""}) {
        server_process server;
        server_options options;
        options.data_dir = dir;
        options.extra_env = {{"SHELFD_MAX_CHILDREN", good}};
        EXPECT_TRUE(start_server(&server, options)) << "'" << good << "'";
        stop_server(&server);
    }
    remove_tree(dir);
}

}  // namespace
