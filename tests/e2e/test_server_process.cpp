// The server process: start-up refusals, the listening socket, signals, the
// directory watch, the accept loop and what its children hold.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.h"

namespace {

struct ServerProcess : ::testing::Test {
    std::string dir;
    server_process server;
    void SetUp() override {
        dir = make_temp_dir();
        write_file(dir + "/book.epub", "epub bytes");
        mkdir((dir + "/sub").c_str(), 0755);
        write_file(dir + "/sub/inner.txt", "inner");
    }
    void TearDown() override {
        stop_server(&server);
        remove_tree(dir);
    }
    void start(const server_options& base = {}) {
        server_options options = base;
        options.data_dir = dir;
        ASSERT_TRUE(start_server(&server, options));
    }
};

TEST(StartupRefusals, EachRefusalExitsOneAndLeavesThePortFree) {
    std::string dir = make_temp_dir();
    int port = free_port();
    std::string p = std::to_string(port);
    struct refusal {
        const char* note;
        std::vector<std::string> args;
        env_list env;
        const char* expected_out;
        const char* expected_err_part;
    } cases[] = {
        {"no argument", {}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", p}}, "data_dir expected\n", ""},
        {"no argument comes before no password", {}, {{"SHELFD_PORT", p}}, "data_dir expected\n", ""},
        {"no password", {dir}, {{"SHELFD_PORT", p}}, "", "SHELFD_PASSWORD"},
        {"empty password", {dir}, {{"SHELFD_PASSWORD", ""}, {"SHELFD_PORT", p}}, "", "SHELFD_PASSWORD"},
        {"port not a number", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", "80a"}}, "", "SHELFD_PORT"},
        {"port zero", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", "0"}}, "", "SHELFD_PORT"},
        {"port too large", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", "65536"}}, "", "SHELFD_PORT"},
        {"negative timeout", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", p}, {"SHELFD_TIMEOUT_SECONDS", "-5"}}, "", "SHELFD_TIMEOUT_SECONDS"},
        {"timeout zero", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", p}, {"SHELFD_TIMEOUT_SECONDS", "0"}}, "", "SHELFD_TIMEOUT_SECONDS"},
        {"huge timeout", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", p}, {"SHELFD_TIMEOUT_SECONDS", "99999999999999999999"}}, "", "SHELFD_TIMEOUT_SECONDS"},
        {"footer link with a quote", {dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", p}, {"SHELFD_FOOTER_LINK", "x\"><script>"}}, "", "SHELFD_FOOTER_LINK"},
    };
    for (const refusal& c : cases) {
        run_result result = run_shelfd(c.args, c.env);
        EXPECT_EQ(result.status, 1) << c.note;
        EXPECT_EQ(result.out, c.expected_out) << c.note;
        if (c.expected_err_part[0] != '\0')
            EXPECT_NE(result.err.find(c.expected_err_part), std::string::npos) << c.note << ": " << result.err;
        else
            EXPECT_EQ(result.err, "") << c.note;
        EXPECT_FALSE(port_is_listening(port)) << c.note;
    }
    remove_tree(dir);
}

TEST(StartupRefusals, HelpAndVersionPrintAndExitZero) {
    run_result help = run_shelfd({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: shelfd DATA_DIR"), std::string::npos);
    for (const char* name : {"SHELFD_PASSWORD", "SHELFD_PORT", "SHELFD_ANNOUNCE", "SHELFD_ALLOW_ORIGINS",
                             "SHELFD_TIMEOUT_SECONDS", "SHELFD_FOOTER_LINK", "SHELFD_MAX_CHILDREN",
                             "SHELFD_ARCHIVE_ENTRIES", "SHELFD_KEEP_ALIVE_SECONDS"})
        EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name << " listed";
    EXPECT_NE(help.out.find("_LOGIN_"), std::string::npos);
    run_result version = run_shelfd({"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("shelfd ", 0), 0u);
}

TEST_F(ServerProcess, ListensOnLoopbackAndLogsIn) {
    start();
    EXPECT_EQ(server.prefix.size(), 16u);
    for (char c : server.prefix) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << server.prefix;
    http_answer answer = http_exchange(server.port, get_request("/" + server.prefix + "/book.epub"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.body, "epub bytes");
}

TEST_F(ServerProcess, ServesTwoClientsInParallel) {
    start();
    // The first client sends half a head and waits; the second is answered
    // meanwhile by its own child.
    int first = connect_client(server.port);
    ASSERT_GE(first, 0);
    ASSERT_GT(write(first, "GET /", 5), 0);
    http_answer second = http_exchange(server.port, get_request("/" + server.prefix + "/book.epub"));
    EXPECT_EQ(second.body, "epub bytes");
    std::string rest = server.prefix + "/book.epub HTTP/1.1\r\n\r\n";
    ASSERT_GT(write(first, rest.data(), rest.size()), 0);
    std::string raw = read_until_close(first);
    close(first);
    EXPECT_EQ(parse_answer(raw).body, "epub bytes");
}

// ---- What a child holds --------------------------------------------------------

// A launcher's pipe passed to the server at this number.
constexpr int launcher_fd = 50;

// A sparse file far larger than the socket buffers take, so that a child
// sending it to a client that reads nothing is still sending while looked at.
std::string make_big_file(const std::string& dir) {
    const std::string big = dir + "/big.bin";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (ftruncate(fd, 256 << 20) != 0) ADD_FAILURE() << "cannot size " << big;
        close(fd);
    }
    return big;
}

// The child of `forker` that holds the file big open, once routing is done
// (long after the child let go of what it does not use); -1 after 10 s.
// The login's child may not have been reaped yet, so every child is asked.
pid_t child_sending(pid_t forker, const std::string& big, std::map<int, std::string>* held) {
    pid_t child = -1;
    wait_until([&] {
        for (const process_info& candidate : children_of(forker)) {
            *held = descriptor_targets(candidate.pid);
            for (const auto& entry : *held)
                if (entry.second == big) child = candidate.pid;
            if (child > 0) return true;
        }
        return false;
    }, 10000);
    return child;
}

// The standard three (stdout and stderr on /dev/null), one socket, the file,
// the data directory and the read end of the server's life pipe.
void expect_socket_file_directory_and_standard_three(const std::map<int, std::string>& descriptors,
                                                     const std::string& big, const std::string& data_dir) {
    std::map<int, std::string> held = descriptors;
    EXPECT_EQ(held.count(launcher_fd), 0u) << "the child kept the launcher's pipe";
    ASSERT_EQ(held.size(), 7u) << "descriptors: " << ::testing::PrintToString(held);
    EXPECT_EQ(held.count(0), 1u);
    EXPECT_EQ(held[1], "/dev/null");
    EXPECT_EQ(held[2], "/dev/null");
    char* resolved = realpath(data_dir.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string directory = resolved;
    free(resolved);
    int sockets = 0, files = 0, directories = 0, pipes = 0;
    for (const auto& [number, target] : held) {
        if (number <= 2) continue;
        if (target.compare(0, 8, "socket:[") == 0) sockets++;
        if (target.compare(0, 6, "pipe:[") == 0) pipes++;
        if (target == big) files++;
        if (target == directory) directories++;
    }
    EXPECT_EQ(sockets, 1) << ::testing::PrintToString(held);
    EXPECT_EQ(files, 1) << ::testing::PrintToString(held);
    EXPECT_EQ(pipes, 1) << ::testing::PrintToString(held);
    EXPECT_EQ(directories, 1) << "the data directory, where names are looked up: "
                              << ::testing::PrintToString(held);
}

// A child holds the client socket, the file it sends, the data directory and
// the standard three, nothing of the accept loop's (the listener, the directory watch and the
// mount table, the spare /dev/null, the wake-up pipe of the child cap) and
// nothing a launcher left open above them: a pipe the launcher passed at 50
// must reach its end-of-file when the server ends (after a change of the
// card too), even while a child still sends. Also when the launcher left the pipe at 300 more numbers, more than
// the server keeps a list of (where no call closes a range, the Android
// binaries' case, a child then lists its own).
TEST_F(ServerProcess, AChildHoldsItsSocketItsFileTheDataDirectoryAndTheStandardThree) {
    if (const char* runner = getenv("SHELFD_RUNNER"); runner != nullptr && runner[0] != '\0')
        GTEST_SKIP() << "under an emulator /proc shows the emulator's descriptors beside the child's";
    const std::string big = make_big_file(dir);
    const struct {
        const char* cap;
        int more_copies;
    } cases[] = {{"", 0}, {"4", 0}, {"", 300}};
    for (const auto& c : cases) {
        const char* cap = c.cap;
        SCOPED_TRACE(std::string("child cap '") + cap + "', " + std::to_string(c.more_copies) + " more copies");
        int launcher_pipe[2];
        ASSERT_EQ(pipe2(launcher_pipe, O_CLOEXEC), 0);
        server_options options;
        if (cap[0] != '\0') options.extra_env = {{"SHELFD_MAX_CHILDREN", cap}};
        options.inherited = {{launcher_fd, launcher_pipe[1]}};
        for (int i = 0; i < c.more_copies; i++) options.inherited[100 + i] = launcher_pipe[1];
        start(options);
        close(launcher_pipe[1]);
        ASSERT_EQ(descriptor_targets(server.pid).count(launcher_fd), 1u) << "the server did not get the pipe";
        int client = connect_client(server.port, 4096);
        ASSERT_GE(client, 0);
        // Read nothing: the child waits for room in the socket.
        ASSERT_TRUE(send_all(client, get_request("/" + server.prefix + "/big.bin")));
        std::map<int, std::string> held;
        pid_t child = child_sending(server.pid, big, &held);
        ASSERT_GT(child, 0) << "no child holds the file";
        expect_socket_file_directory_and_standard_three(held, big, dir);

        // The card changes and the server ends; its child is still sending,
        // and the launcher's pipe is closed everywhere.
        write_file(dir + "/gone.txt", "x");
        unlink((dir + "/gone.txt").c_str());
        EXPECT_EQ(wait_exit(&server, 5000), 0);
        char state = process_state(child);
        EXPECT_TRUE(state != 0 && state != 'Z') << "the child ended with the server";
        struct pollfd entry = {launcher_pipe[0], POLLIN, 0};
        char byte;
        EXPECT_TRUE(poll(&entry, 1, 2000) == 1 && read(launcher_pipe[0], &byte, 1) == 0)
            << "no end-of-file on the launcher's pipe after the server ended";
        close(launcher_pipe[0]);
        close(client);
    }
}

// A stopped server leaves no child behind, whatever its children wait for:
// a client that sent nothing yet, one that stopped reading a large file
// (the child waits for room in poll), one that stopped reading a small body
// (all of it in the socket buffers, the child at the close). Whether the server got SIGTERM or was killed,
// every child ends within seconds, not after the send timeout.
TEST_F(ServerProcess, StoppingTheServerEndsItsChildren) {
    const std::string big = make_big_file(dir);
    write_file(dir + "/small.bin", std::string(120 * 1024, 's'));
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        start();
        std::vector<int> clients;
        int silent = connect_client(server.port);
        ASSERT_GE(silent, 0);
        clients.push_back(silent);
        for (const char* name : {"big.bin", "small.bin"}) {
            int reader = connect_client(server.port, 4096);
            ASSERT_GE(reader, 0);
            ASSERT_TRUE(send_all(reader, get_request("/" + server.prefix + "/" + name)));
            clients.push_back(reader);
        }
        std::vector<process_info> children;
        ASSERT_TRUE(wait_until([&] {
            children = children_of(server.pid);
            int live = 0;
            for (const process_info& child : children) live += child.state != 'Z';
            return live >= 3;
        }, 10000)) << "the children did not start";
        // Let the readers' children fill the socket buffers and wait.
        usleep(1500 * 1000);
        kill(server.pid, sig);
        wait_exit(&server, 5000);
        for (const process_info& child : children) {
            bool gone = wait_until([&] {
                char state = process_state(child.pid);
                return state == 0 || state == 'Z';
            }, 4000);
            EXPECT_TRUE(gone) << "child " << child.pid << " outlived its server";
        }
        for (int fd : clients) close(fd);
        server = server_process{};
    }
}

// Where the system cannot close a range of descriptors in one call (Linux
// before 5.9), a child closes one by one what the system lists as open:
// strace makes that call fail in the server and its children.
TEST_F(ServerProcess, WithoutCloseRangeAChildStillHoldsOnlyItsOwn) {
    if (const char* runner = getenv("SHELFD_RUNNER"); runner != nullptr && runner[0] != '\0')
        GTEST_SKIP() << "under an emulator /proc shows the emulator's descriptors beside the child's";
    if (testing_android_binary()) GTEST_SKIP() << "the Android builds never call close_range";
    if (system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing or may not trace here";
    const std::string big = make_big_file(dir);
    int launcher_pipe[2];
    ASSERT_EQ(pipe2(launcher_pipe, O_CLOEXEC), 0);
    server_options options;
    options.inherited = {{launcher_fd, launcher_pipe[1]}};
    options.wrap = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=close_range",
                    "-e", "inject=close_range:error=ENOSYS", "--"};
    start(options);
    close(launcher_pipe[1]);
    close(launcher_pipe[0]);
    // server.pid is strace's; the server is its one child.
    std::vector<process_info> traced = children_of(server.pid);
    ASSERT_EQ(traced.size(), 1u);
    pid_t shelfd = traced[0].pid;
    int client = connect_client(server.port, 4096);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, get_request("/" + server.prefix + "/big.bin")));
    std::map<int, std::string> held;
    pid_t child = child_sending(shelfd, big, &held);
    ASSERT_GT(child, 0) << "no child holds the file";
    expect_socket_file_directory_and_standard_three(held, big, dir);
    // strace ends once everything it traces has ended.
    close(client);
    kill(child, SIGKILL);
    kill(shelfd, SIGTERM);
    EXPECT_EQ(wait_exit(&server, 10000), 1);
}

TEST_F(ServerProcess, SecondServerOnTheSamePortExitsOneWithALineSayingWhy) {
    start();
    std::string port = std::to_string(server.port);
    run_result second = run_shelfd({dir}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", port}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "shelfd: cannot bind 127.0.0.1:" + port + ": port in use\n");
    // A server that cannot listen says only that, even when its data
    // directory could not be opened either: that is told once it listens.
    run_result third = run_shelfd({dir + "/missing"}, {{"SHELFD_PASSWORD", "pw"}, {"SHELFD_PORT", port}});
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err, "shelfd: cannot bind 127.0.0.1:" + port + ": port in use\n");
    EXPECT_TRUE(is_running(server));
}

TEST_F(ServerProcess, RestartRightAfterAStopBindsAgain) {
    start();
    // Leave a connection in TIME_WAIT on the port first.
    http_exchange(server.port, get_request("/" + server.prefix + "/book.epub"));
    int port = server.port;
    EXPECT_EQ(stop_server(&server), 1);
    server_options options;
    options.data_dir = dir;
    options.port = port;
    ASSERT_TRUE(start_server(&server, options));
    EXPECT_EQ(http_exchange(port, get_request("/" + server.prefix + "/book.epub")).body, "epub bytes");
}

TEST_F(ServerProcess, AcceptFailureSetsTheErrorStateWithoutBurningTheProcessor) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit not installed";
    server_options options;
    options.data_dir = dir;
    options.login = false;
    // Descriptors 0-2, the life pipe, the listening socket and the watch:
    // nothing left for accept.
    options.wrap = {"prlimit", "--nofile=7:1024", "--"};
    ASSERT_TRUE(start_server(&server, options));

    int fd = connect_client(server.port);
    ASSERT_GE(fd, 0);
    std::string request = get_request("/_LOGIN_/" + options.password);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

    long before = cpu_ticks(server.pid);
    usleep(1000000);
    long used = cpu_ticks(server.pid) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the loop spins on the pending connection";

    std::string raise = "prlimit --pid " + std::to_string(server.pid) + " --nofile=1024:1024";
    ASSERT_EQ(system(raise.c_str()), 0);
    std::string raw = read_until_close(fd);
    close(fd);
    std::string prefix = parse_answer(raw).body;
    ASSERT_EQ(prefix.size(), 16u) << raw;

    http_answer answer = http_exchange(server.port, get_request("/" + prefix + "/book.epub"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    // The C library's text for EMFILE: glibc's and bionic's, or musl's (the
    // Android binaries).
    EXPECT_TRUE(answer.body == "ERROR:error 2012 accept Too many open files" ||
                answer.body == "ERROR:error 2012 accept No file descriptors available")
        << answer.body;
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
}

TEST_F(ServerProcess, HangupIsIgnoredAndTerminationSignalsExitOne) {
    start();
    kill(server.pid, SIGHUP);
    usleep(100000);
    EXPECT_TRUE(is_running(server));
    EXPECT_EQ(http_exchange(server.port, get_request("/" + server.prefix + "/book.epub")).body, "epub bytes");
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
        server_process other;
        ASSERT_TRUE(start_server_on(&other, dir));
        kill(other.pid, sig);
        EXPECT_EQ(wait_exit(&other, 5000), 1) << "signal " << sig;
    }
}

TEST_F(ServerProcess, TwoStartsInTheSameSecondDrawDifferentPrefixes) {
    start();
    server_process other;
    ASSERT_TRUE(start_server_on(&other, dir));
    EXPECT_EQ(other.prefix.size(), 16u);
    EXPECT_NE(other.prefix, server.prefix);
    stop_server(&other);
}

// Changes in the data directory: which end the server (status 0) and which
// leave it running.
TEST_F(ServerProcess, WatchEndsTheServerOnlyWhenAnEntryGoesAway) {
    std::string outside = make_temp_dir();
    struct change {
        const char* note;
        void (*apply)(const std::string& dir, const std::string& outside);
        bool ends;
    } changes[] = {
        {"create a file", [](const std::string& d, const std::string&) { write_file(d + "/new.txt", "x"); }, false},
        {"modify a file", [](const std::string& d, const std::string&) { write_file(d + "/book.epub", "changed"); }, false},
        {"delete inside a subdirectory", [](const std::string& d, const std::string&) { unlink((d + "/sub/inner.txt").c_str()); }, false},
        {"delete a file", [](const std::string& d, const std::string&) { unlink((d + "/book.epub").c_str()); }, true},
        {"delete a subdirectory", [](const std::string& d, const std::string&) { remove_tree(d + "/sub"); }, true},
        {"move a file out", [](const std::string& d, const std::string& o) { rename((d + "/book.epub").c_str(), (o + "/book.epub").c_str()); }, true},
        {"rename a file inside", [](const std::string& d, const std::string&) { rename((d + "/book.epub").c_str(), (d + "/other.epub").c_str()); }, true},
    };
    for (const change& c : changes) {
        remove_tree(dir);
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/book.epub", "epub bytes");
        mkdir((dir + "/sub").c_str(), 0755);
        write_file(dir + "/sub/inner.txt", "inner");
        server_options options;
        options.data_dir = dir;
        server_process watched;
        ASSERT_TRUE(start_server(&watched, options)) << c.note;
        c.apply(dir, outside);
        int status = wait_exit(&watched, c.ends ? 5000 : 300);
        if (c.ends) {
            EXPECT_EQ(status, 0) << c.note;
        } else {
            EXPECT_EQ(status, -1) << c.note;
            EXPECT_EQ(stop_server(&watched), 1) << c.note;
        }
    }
    remove_tree(outside);
}

// The data directory itself renamed or removed, or a folder above it
// renamed: its path no longer leads to what the server serves, which ends
// it as a deleted entry does. Changes beside it leave it running.
TEST_F(ServerProcess, WatchEndsTheServerWhenTheDataDirectoryItselfGoes) {
    // dir/lib/shelf/books, empty so that it can be removed.
    struct change {
        const char* note;
        const char* commands;  // run in dir
        bool ends;
    } changes[] = {
        {"renamed, a new one made in its place", "mv lib/shelf/books lib/shelf/books.old && mkdir lib/shelf/books", true},
        {"removed (empty)", "rmdir lib/shelf/books", true},
        {"its parent renamed", "mv lib/shelf lib/shelf.old", true},
        {"a folder two levels up renamed", "mv lib lib.old", true},
        {"a folder beside it renamed", "mv lib/shelf/other lib/shelf/other.new", false},
        {"a folder beside its parent renamed", "mv lib/other lib/other.new", false},
        {"a folder made beside it", "mkdir lib/shelf/more", false},
        {"a folder beside it removed", "rmdir lib/shelf/other", false},
    };
    for (const change& c : changes) {
        remove_tree(dir);
        ASSERT_EQ(system(("mkdir -p '" + dir + "/lib/shelf/books' '" + dir + "/lib/shelf/other' '" + dir +
                          "/lib/other'").c_str()),
                  0);
        server_options options;
        options.data_dir = dir + "/lib/shelf/books";
        server_process watched;
        ASSERT_TRUE(start_server(&watched, options)) << c.note;
        ASSERT_EQ(system(("cd '" + dir + "' && " + c.commands).c_str()), 0) << c.note;
        int status = wait_exit(&watched, c.ends ? 5000 : 300);
        if (c.ends) {
            EXPECT_EQ(status, 0) << c.note;
            if (status < 0) stop_server(&watched);
        } else {
            EXPECT_EQ(status, -1) << c.note;
            EXPECT_EQ(stop_server(&watched), 1) << c.note;
        }
    }
}

// A stream of connections does not hide a change of the card: the watch is
// looked at on every pass of the accept loop, not only when no client waits.
TEST_F(ServerProcess, WatchEndsTheServerWithinASecondUnderAStreamOfConnections) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    const std::string request = get_request("/" + server.prefix + "/sub/inner.txt");
    // Six clients that send their request and go, so that one always waits.
    for (int i = 0; i < 6; i++)
        clients.emplace_back([&] {
            while (!stop) {
                int fd = connect_client(server.port);
                if (fd < 0) continue;
                if (send_all(fd, request)) sent++;
                close(fd);
            }
        });
    bool streaming = wait_until([&] { return sent >= 500; }, 10000);
    unlink((dir + "/book.epub").c_str());
    int status = wait_exit(&server, 1500);
    stop = true;
    // A server still running would hold the clients in their connects.
    if (status < 0) stop_server(&server);
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(streaming) << "the clients could not connect";
    EXPECT_EQ(status, 0) << "the server ran on 1.5 s after an entry was deleted";
}

// A launcher that leaves descriptors 3-1023 open (an app's process with
// many files, sockets and pipes): the listening socket, the watch, the mount
// table and the wake-up pipe of the child cap all land at 1024 and above.
// The accept loop's wait takes any descriptor number: answers come, and a
// deleted entry still ends the server.
TEST_F(ServerProcess, DescriptorsAbove1023WorkInTheAcceptLoop) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit not installed";
    // One open file stands in for every descriptor the launcher leaves; it
    // sits above the range the server inherits so that the copies do not
    // replace it.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    int source = fcntl(devnull, F_DUPFD_CLOEXEC, 4000);
    close(devnull);
    ASSERT_GE(source, 4000);
    for (const char* cap : {"", "4"}) {
        SCOPED_TRACE(std::string("child cap '") + cap + "'");
        server_options options;
        options.data_dir = dir;
        for (int fd = 3; fd < 1024; fd++) options.inherited[fd] = source;
        options.wrap = {"prlimit", "--nofile=8192:8192", "--"};
        if (cap[0] != '\0') options.extra_env = {{"SHELFD_MAX_CHILDREN", cap}};
        ASSERT_TRUE(start_server(&server, options));
        ASSERT_EQ(server.prefix.size(), 16u) << "no login answer";
        std::map<int, std::string> held = descriptor_targets(server.pid);
        ASSERT_GE(held.size(), 1024u);
        EXPECT_GE(held.rbegin()->first, 1024) << "nothing of the server's above 1023";

        // Several answers in a row, and a few at once: the wait goes on
        // after each, and the cap's pipe wakes it when children end.
        for (int i = 0; i < 6; i++) {
            http_answer answer = http_exchange(server.port, get_request("/" + server.prefix + "/book.epub"));
            EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok") << answer.raw;
            EXPECT_EQ(answer.body, "epub bytes");
        }
        std::vector<std::thread> clients;
        std::atomic<int> right{0};
        for (int i = 0; i < 8; i++)
            clients.emplace_back([&] {
                http_answer answer = http_exchange(server.port, get_request("/" + server.prefix + "/sub/inner.txt"));
                if (answer.body == "inner") right++;
            });
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(right, 8);

        write_file(dir + "/gone.txt", "x");
        unlink((dir + "/gone.txt").c_str());
        EXPECT_EQ(wait_exit(&server, 5000), 0) << "a deleted entry did not end the server";
        stop_server(&server);
    }
    close(source);
}

TEST_F(ServerProcess, APendingConnectionIsServedBeforeTheWatchEndsTheServer) {
    start();
    kill(server.pid, SIGSTOP);
    // While the server is stopped: a client connects and sends its request,
    // then an entry is deleted.
    int fd = connect_client(server.port);
    ASSERT_GE(fd, 0);
    std::string request = get_request("/" + server.prefix + "/sub/inner.txt");
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    unlink((dir + "/book.epub").c_str());
    kill(server.pid, SIGCONT);
    std::string raw = read_until_close(fd);
    close(fd);
    EXPECT_EQ(parse_answer(raw).body, "inner");
    EXPECT_EQ(wait_exit(&server, 5000), 0);
}

TEST_F(ServerProcess, ARelativeDataDirectoryIsWatchedWhereItIs) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string parent = dir.substr(0, dir.rfind('/'));
    std::string leaf = dir.substr(dir.rfind('/') + 1);
    ASSERT_EQ(chdir(parent.c_str()), 0);
    server_options options;
    options.data_dir = leaf;
    bool started = start_server(&server, options);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(http_exchange(server.port, get_request("/" + server.prefix + "/book.epub")).body, "epub bytes");
    unlink((dir + "/book.epub").c_str());
    EXPECT_EQ(wait_exit(&server, 5000), 0);
}

}  // namespace
