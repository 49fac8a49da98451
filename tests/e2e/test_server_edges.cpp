// The server at its edges, end to end: an empty data directory argument, a
// failing fork, header lines at their bound, ranges in the error state,
// passwords that could never log in, and the launcher's output pipe while
// children still send.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

// ---- A launcher of its own ---------------------------------------------------
// The harness starts the server from the test's directory with the test's
// output; these tests need to choose the working directory, the output
// descriptor and the user the server runs as.

struct launch_options {
    std::vector<std::string> wrap;  // put before the binary (setpriv, prlimit ...)
    std::vector<std::string> args;
    env_list env;
    std::string cwd;                // "": the test's own
    int output_fd = -1;             // the server's stdout and stderr; -1: /dev/null
    std::string binary;             // "": shelfd_binary()
};

pid_t launch(const launch_options& options) {
    std::vector<std::string> argv_strings = options.wrap;
    if (const char* runner = getenv("SHELFD_RUNNER"); runner != nullptr && runner[0])
        argv_strings.push_back(runner);
    // Absolute, since the server may start in another working directory.
    std::string binary = options.binary.empty() ? shelfd_binary() : options.binary;
    if (char* resolved = realpath(binary.c_str(), nullptr)) {
        binary = resolved;
        free(resolved);
    }
    argv_strings.push_back(binary);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings;
    if (const char* path = getenv("PATH")) env_strings.push_back(std::string("PATH=") + path);
    for (auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);

    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    int output = options.output_fd >= 0 ? options.output_fd : devnull;
    dup2(devnull, 0);
    dup2(output, 1);
    dup2(output, 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Launches and waits until the server listens, then logs in.
bool launch_server(server_process* server, launch_options options, const std::string& password = "pw") {
    server->port = free_port();
    server->password = password;
    options.env.push_back({"SHELFD_PASSWORD", password});
    options.env.push_back({"SHELFD_PORT", std::to_string(server->port)});
    server->pid = launch(options);
    if (server->pid < 0) return false;
    int64_t deadline = monotonic_ms() + 20000;
    while (!port_is_listening(server->port)) {
        if (monotonic_ms() > deadline || wait_exit(server, 0) >= 0) return false;
        usleep(10000);
    }
    server->prefix = login(server->port, password);
    return server->prefix.size() == 16;
}

// Runs its action when the test leaves the scope, also after a failed
// assertion: stops what the test started and removes its files.
template <typename Action>
struct on_leave {
    Action action;
    ~on_leave() { action(); }
};
template <typename Action>
on_leave(Action) -> on_leave<Action>;

// ---- Processes, read from /proc ----------------------------------------------

// The value of a "Name:\t..." line of /proc/<pid>/status, or "".
std::string status_field(const std::string& pid, const char* name) {
    std::string status = read_file("/proc/" + pid + "/status");
    std::string key = std::string("\n") + name + ":";
    size_t at = status.find(key);
    if (at == std::string::npos) return "";
    size_t start = status.find_first_not_of(" \t", at + key.size());
    return status.substr(start, status.find('\n', start) - start);
}

// Calls visit(pid text) for every process in /proc.
template <typename Visit>
void each_process(Visit visit) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (struct dirent* entry = readdir(proc))
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') visit(std::string(entry->d_name));
    closedir(proc);
}

// Tasks (threads included) whose real user is uid: what the kernel compares
// with RLIMIT_NPROC when a process of that user forks.
int tasks_of_user(unsigned uid) {
    int count = 0;
    each_process([&](const std::string& pid) {
        std::string ids = status_field(pid, "Uid");
        if (ids.empty() || strtoul(ids.c_str(), nullptr, 10) != uid) return;
        count += atoi(status_field(pid, "Threads").c_str());
    });
    return count;
}

std::string find_program(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// "%XX" for every byte but unreserved ones and "/": how a client puts a
// password into the login path.
std::string percent_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || strchr("-._~/", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

exchange_options within_ms(int timeout_ms) {
    exchange_options options;
    options.timeout_ms = timeout_ms;
    return options;
}

// ---- An empty data directory argument ----------------------------------------

TEST(EmptyDataDirArgument, IsTheErrorStateNotTheWorkingDirectory) {
    // The launcher's working directory holds a file that must never be served.
    std::string cwd = make_temp_dir();
    write_file(cwd + "/secret.txt", "the launcher's own file");
    mkdir((cwd + "/books").c_str(), 0755);
    write_file(cwd + "/books/secret.txt", "a book");
    struct data_dir_case {
        std::string arg;
        std::string expected_body;
        const char* note;
    } cases[] = {
        {"", "ERROR:4002: chdir", "an empty argument cannot be entered"},
        {"no-such-dir", "ERROR:4002: chdir", "a missing relative directory, the same answer"},
        {"books", "a book", "a relative directory below the working directory is still served"},
    };
    server_process server;
    on_leave cleanup{[&] {
        stop_server(&server);
        remove_tree(cwd);
    }};
    for (const data_dir_case& c : cases) {
        SCOPED_TRACE(c.note);
        launch_options options;
        options.args = {c.arg};
        options.cwd = cwd;
        ASSERT_TRUE(launch_server(&server, options)) << "the login works in every case";
        http_answer answer = http_exchange(server.port, get_request("/" + server.prefix + "/secret.txt"));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        EXPECT_EQ(answer.body, c.expected_body);
        EXPECT_EQ(stop_server(&server), 1);
    }
}

// ---- A failing fork ----------------------------------------------------------

// A user id that runs no process on this machine, so that its process count
// is the server's alone: drawn from a wide range, so that runs of this test
// at the same time (other builds, the emulated ABIs) do not meet on one.
unsigned unused_uid() {
    std::random_device source;
    unsigned uid = 100000 + source() % 1000000000u;
    while (tasks_of_user(uid) > 0) uid++;
    return uid;
}

// Lowers the process limit of pid. Run as the server's own user: lowering a
// limit needs no privilege, and root here may lack CAP_SYS_RESOURCE.
void set_process_limit(const std::vector<std::string>& as_user, pid_t pid, int limit) {
    std::string command;
    for (const std::string& word : as_user) command += word + " ";
    command += "prlimit --pid " + std::to_string(pid) + " --nproc=" + std::to_string(limit) + ":" +
               std::to_string(limit);
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

TEST(ForkFailure, DropsThatConnectionAndTheServerKeepsListening) {
    // Root is exempt from RLIMIT_NPROC: the server runs as a user of its own.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user under a process limit";
    std::string setpriv = find_program("setpriv");
    std::string runuser = find_program("runuser");
    if (setpriv.empty() && runuser.empty()) GTEST_SKIP() << "neither setpriv nor runuser to drop privileges";
    if (find_program("prlimit").empty()) GTEST_SKIP() << "prlimit not installed";
    // Under an emulator the limit counts the emulator's own threads, which
    // come and go beside the server's processes: the count the test lowers
    // the limit to says nothing exact about the next fork.
    if (const char* runner = getenv("SHELFD_RUNNER"); runner != nullptr && runner[0] != '\0')
        GTEST_SKIP() << "the process limit counts the emulator's threads too";

    // The data directory and a copy of the binary where that user can reach them.
    std::string dir = make_temp_dir();
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/data").c_str(), 0755);
    write_file(dir + "/data/hello.txt", "hello");
    chmod((dir + "/data/hello.txt").c_str(), 0644);
    std::string binary = dir + "/shelfd";
    write_file(binary, read_file(shelfd_binary()));
    chmod(binary.c_str(), 0755);

    server_process server;
    int idle = -1;
    on_leave cleanup{[&] {
        stop_server(&server);
        if (idle >= 0) close(idle);
        remove_tree(dir);
    }};

    unsigned uid = setpriv.empty() ? 65534 : unused_uid();
    launch_options options;
    options.binary = binary;
    options.args = {dir + "/data"};
    options.env = {{"SHELFD_TIMEOUT_SECONDS", "60"}};
    if (!setpriv.empty())
        options.wrap = {setpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                        "--clear-groups", "--"};
    else
        options.wrap = {runuser, "-u", "nobody", "--"};
    ASSERT_TRUE(launch_server(&server, options));
    const std::string file_request = get_request("/" + server.prefix + "/hello.txt");

    // One child waits for the rest of its head; then the limit is lowered to
    // what the user runs now, so the next fork fails.
    idle = connect_client(server.port);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(send_all(idle, "GET /" + server.prefix + "/hello.txt HTTP/1.1\r\n"));
    ASSERT_TRUE(wait_until([&] { return count_children(server.pid) == 1; }, 10000));
    ASSERT_NO_FATAL_FAILURE(set_process_limit(options.wrap, server.pid, tasks_of_user(uid)));

    // Refused connections are closed without an answer, and the server stays.
    http_answer refused = http_exchange(server.port, file_request, within_ms(5000));
    EXPECT_FALSE(refused.got_anything) << refused.raw;
    EXPECT_EQ(wait_exit(&server, 300), -1) << "the server ended when fork failed";
    ASSERT_TRUE(is_running(server));

    // A burst while the limit holds: each connection is closed, with a pause
    // between the failures rather than a spinning loop.
    constexpr int burst = 10;
    std::vector<int> queued;
    for (int i = 0; i < burst; i++) {
        int fd = connect_client(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, file_request));
        queued.push_back(fd);
    }
    long before = cpu_ticks(server.pid);
    int64_t began = monotonic_ms();
    for (int fd : queued) {
        EXPECT_EQ(read_until_close(fd, 20000), "") << "a refused connection got bytes";
        close(fd);
    }
    long used = cpu_ticks(server.pid) - before;
    int64_t elapsed_ms = monotonic_ms() - began;
    EXPECT_LT(used * 1000 / sysconf(_SC_CLK_TCK), elapsed_ms / 2 + 50) << "the loop spins while fork fails";
    EXPECT_TRUE(is_running(server));

    // Once the waiting child has ended, the next connection is served, and
    // normally: a fork failure is no error state.
    close(idle);
    idle = -1;
    ASSERT_TRUE(wait_until([&] { return count_children(server.pid) == 0; }, 10000));
    http_answer served;
    wait_until([&] {
        served = http_exchange(server.port, file_request, within_ms(5000));
        return served.got_anything;
    }, 5000);
    EXPECT_EQ(served.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(served.body, "hello");
    EXPECT_EQ(stop_server(&server), 1);
}

// ---- Header lines at their bound ---------------------------------------------

struct RedirectBound : ::testing::Test {
    static std::string dir;
    static server_process server;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        mkdir((dir + "/dir").c_str(), 0755);
        ASSERT_TRUE(start_server_on(&server, dir));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
};
std::string RedirectBound::dir;
server_process RedirectBound::server;

// Every header line of an answer is "Name: value" with a name made of
// letters and "-", and no name comes twice: a line that lost its end shows
// as a value that swallowed the next line, or as a missing header.
std::string head_fault(const http_answer& answer) {
    if (answer.head.empty()) return "no complete header block";
    std::vector<std::string> seen;
    for (auto& [name, value] : answer.headers) {
        if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                std::string::npos)
            return "bad header name: " + name.substr(0, 40);
        for (const std::string& other : seen)
            if (strcasecmp(other.c_str(), name.c_str()) == 0) return "twice: " + name;
        seen.push_back(name);
        if (value.find("Content-Type:") != std::string::npos) return name + " swallowed Content-Type";
    }
    if (!answer.has_header("Content-Type")) return "no Content-Type line";
    if (!answer.has_header("Connection")) return "no Connection line";
    return "";
}

// "302 whole" for a redirect to expected_location, "400" for the Bad
// Request page, else what was wrong (briefly: the paths are long).
std::string redirect_outcome(const http_answer& answer, const std::string& expected_location) {
    std::string fault = head_fault(answer);
    if (!fault.empty()) return "broken head: " + fault;
    if (answer.status_line == "HTTP/1.1 302 Found") {
        std::string location = answer.header("Location");
        if (location == expected_location) return "302 whole";
        return "302 to a Location of " + std::to_string(location.size()) + " bytes ending in " +
               location.substr(location.size() > 40 ? location.size() - 40 : 0);
    }
    if (answer.status_line == "HTTP/1.1 400 Bad Request" && !answer.has_header("Location") &&
        answer.body.find("<H4>400 Bad Request</H4>") != std::string::npos)
        return "400";
    return "unexpected: " + answer.status_line;
}

TEST_F(RedirectBound, ARedirectIsWholeOrABadRequestAroundTheLineBound) {
    // Filler before the prefix is kept in the Location, so its length walks
    // the Location line across the bound of a header line.
    const std::string P = server.prefix;
    bool refused_before = false;
    int redirects = 0, refusals = 0;
    std::string faults;  // one line per filler length that went wrong
    for (size_t filler = 9900; filler <= 10030; filler++) {
        std::string path = "/" + std::string(filler, 'a') + "/" + P + "/dir";
        std::string outcome = redirect_outcome(http_exchange(server.port, get_request(path)), path + "/");
        std::string where = "filler " + std::to_string(filler) + ": ";
        if (outcome == "400") {
            refusals++;
            refused_before = true;
        } else if (outcome != "302 whole") {
            faults += where + outcome + "\n";
        } else if (refused_before) {
            faults += where + "redirected after a shorter path was refused\n";
        } else {
            redirects++;
        }
    }
    EXPECT_EQ(faults, "") << "a redirect is whole or not sent";
    EXPECT_GT(redirects, 0) << "a Location of about 9900 bytes still fits";
    EXPECT_GT(refusals, 0) << "a Location of over 10000 bytes is refused";
}

TEST_F(RedirectBound, EncodingAndQueriesCannotPushALineOverItsEnd) {
    const std::string P = server.prefix;
    struct bound_case {
        std::string target;
        std::string location;  // "" when the answer is the 400 page
        const char* note;
    } cases[] = {
        {"/" + P + "/dir", "/" + P + "/dir/", "a short redirect"},
        {"/" + P + "/dir?x=1", "/" + P + "/dir/?x=1", "with its query"},
        {"/x%C3%A9/" + P + "/dir", "/x%C3%A9/" + P + "/dir/", "an encoded byte is encoded again"},
        // 3400 raw bytes that each go back as three.
        {"/" + std::string(3400, '\xC3') + "/" + P + "/dir", "", "encoding triples a short path"},
        {"/" + P + "/dir?" + std::string(9990, 'q'), "", "a long query"},
        {"/" + P + "/dir?" + std::string(3400, '\x01'), "", "encoded control bytes in the query"},
    };
    for (const bound_case& c : cases) {
        http_answer answer = http_exchange(server.port, get_request(c.target));
        EXPECT_EQ(redirect_outcome(answer, c.location), c.location.empty() ? "400" : "302 whole") << c.note;
    }
}

// ---- Ranges in the error state -----------------------------------------------

struct ErrorStateRanges : ::testing::Test {
    static std::string dir;
    static server_process server;
    static void SetUpTestSuite() {
        dir = make_temp_dir();
        server_options options;
        options.data_dir = dir + "/missing";  // cannot be entered: "ERROR:4002: chdir"
        ASSERT_TRUE(start_server(&server, options));
    }
    static void TearDownTestSuite() { stop_and_remove(&server, dir); }
};
std::string ErrorStateRanges::dir;
server_process ErrorStateRanges::server;

TEST_F(ErrorStateRanges, TheBodyIsExactlyWhatTheHeaderAnnounces) {
    const std::string text = "ERROR:4002: chdir";  // 17 bytes
    struct range_case {
        std::string method;
        std::string range;  // "" for no Range header
        std::string status;
        std::string length;  // "" for no Content-Length line
        std::string content_range;
        std::string body;
    } cases[] = {
        {"GET", "", "200 Ok", "17", "", text},
        {"GET", "bytes=0-4", "206 Partial content", "5", "bytes 0-4/17", "ERROR"},
        {"GET", "bytes=6-", "206 Partial content", "11", "bytes 6-16/17", "4002: chdir"},
        {"GET", "bytes=12-100", "206 Partial content", "5", "bytes 12-16/17", "chdir"},
        {"GET", "bytes=5-5", "206 Partial content", "1", "bytes 5-5/17", ":"},
        {"GET", "bytes=0-16", "206 Partial content", "17", "bytes 0-16/17", text},
        {"GET", "bytes=-5", "206 Partial content", "5", "bytes 12-16/17", "chdir"},
        {"HEAD", "bytes=0-4", "206 Partial content", "5", "bytes 0-4/17", ""},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.range);
        std::string extra = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
        http_answer answer =
            http_exchange(server.port, get_request("/" + server.prefix + "/x.html", c.method, extra));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 " + c.status);
        EXPECT_EQ(answer.header("Content-Length"), c.length);
        EXPECT_EQ(answer.header("Content-Range"), c.content_range);
        EXPECT_EQ(answer.body, c.body);
    }
}

// The error text is served like a file of its length, also where a range
// misses it (416) or comes with If-Range, which the text, having no
// validator, never matches: the whole text.
TEST_F(ErrorStateRanges, PastTheEndIs416AndIfRangeGetsTheWholeText) {
    for (const char* range : {"bytes=17-", "bytes=30-40"}) {
        SCOPED_TRACE(range);
        http_answer answer = http_exchange(
            server.port, get_request("/" + server.prefix + "/x.html", "GET", std::string("Range: ") + range + "\r\n"));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 416 Range Not Satisfiable");
        EXPECT_EQ(answer.header("Content-Range"), "bytes */17");
        EXPECT_NE(answer.body.find("<H4>416 Range Not Satisfiable</H4>"), std::string::npos) << answer.body;
    }
    for (const char* if_range : {"\"x\"", "Thu, 01 Jan 1970 00:00:00 GMT"}) {
        SCOPED_TRACE(if_range);
        http_answer answer = http_exchange(
            server.port, get_request("/" + server.prefix + "/x.html", "GET",
                                     std::string("Range: bytes=0-4\r\nIf-Range: ") + if_range + "\r\n"));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        EXPECT_FALSE(answer.has_header("Content-Range"));
        EXPECT_EQ(answer.body, "ERROR:4002: chdir");
    }
}

// ---- Passwords that could never log in ---------------------------------------

TEST(PasswordSetting, PasswordsTheLoginPathCannotCarryAreRefusedAtStartUp) {
    std::string dir = make_temp_dir();
    int port = free_port();
    // The login path is cleaned of empty, "." and ".." segments before the
    // password is compared, and clients remove dot segments before sending:
    // a password with such a segment, or a "/" at either end, could never
    // log in.
    const char* refused[] = {
        "a//b", "./x", "x/.", "a/./b", "a/../b", "x/..", "../x", "..", ".", "/x", "x/", "/", "//",
    };
    for (const char* password : refused) {
        run_result result = run_shelfd({dir}, {{"SHELFD_PASSWORD", password}, {"SHELFD_PORT", std::to_string(port)}},
                                       10000);
        EXPECT_EQ(result.status, 1) << password;
        EXPECT_EQ(result.out, "") << password;
        EXPECT_NE(result.err.find("SHELFD_PASSWORD"), std::string::npos) << password << ": " << result.err;
        EXPECT_FALSE(port_is_listening(port)) << password;
    }
    remove_tree(dir);
}

TEST(PasswordSetting, OtherPasswordsStillLogIn) {
    std::string dir = make_temp_dir();
    write_file(dir + "/book.epub", "the book");
    // Dots inside a segment, "/" between segments, and any byte a client can
    // percent-encode: the path is decoded before it is compared.
    const std::string accepted[] = {
        "secret", "a/b", "...", ".x/y.", "x..y/..z", "a b", "a?b#c", "100%", "%41", "a\tb",
        "caf\xc3\xa9/\x01", "_LOGIN_/x",
    };
    for (const std::string& password : accepted) {
        SCOPED_TRACE(password);
        server_options options;
        options.data_dir = dir;
        options.password = password;
        options.login = false;
        server_process server;
        ASSERT_TRUE(start_server(&server, options));
        std::string prefix = login(server.port, percent_encode(password));
        EXPECT_EQ(prefix.size(), 16u) << prefix;
        EXPECT_EQ(prefix.find_first_not_of("0123456789ABCDEF"), std::string::npos) << prefix;
        EXPECT_EQ(http_exchange(server.port, get_request("/" + prefix + "/book.epub")).body, "the book");
        EXPECT_EQ(login(server.port, percent_encode(password + "x")), "ERROR:SDK AP DEVELOPER ERROR 2003");
        stop_server(&server);
    }
    remove_tree(dir);
}

// ---- The launcher's output pipe ----------------------------------------------

TEST(LauncherOutput, SeesEndOfFileWhenTheServerExitsWhileAChildStillSends) {
    std::string dir = make_temp_dir();
    server_process server;
    int slow = -1;
    on_leave cleanup{[&] {
        stop_server(&server);
        if (slow >= 0) close(slow);
        remove_tree(dir);
    }};
    // Large enough that a client that does not read stalls the child.
    constexpr off_t big_size = 64 << 20;
    int big = open((dir + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(big, 0);
    ASSERT_EQ(ftruncate(big, big_size), 0);
    close(big);

    // The launcher's recipe: stdout and stderr merged into one pipe, read
    // until end-of-file.
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    launch_options options;
    options.args = {dir};
    options.env = {{"SHELFD_TIMEOUT_SECONDS", "60"}};
    options.output_fd = output[1];
    bool started = launch_server(&server, options);
    close(output[1]);
    ASSERT_TRUE(started);

    // A slow client: it takes the head and then reads nothing for a while.
    slow = connect_client(server.port);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_all(slow, get_request("/" + server.prefix + "/big.bin")));
    std::string received;
    char buffer[65536];
    while (received.find("\r\n\r\n") == std::string::npos) {
        struct pollfd entry = {slow, POLLIN, 0};
        ASSERT_GT(poll(&entry, 1, 10000), 0) << "no answer";
        ssize_t n = recv(slow, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_TRUE(wait_until([&] { return count_children(server.pid) == 1; }, 5000));

    // The card changes: the server ends, its child finishes the answer.
    // (A server stopped by a signal would stop its child too.)
    write_file(dir + "/gone.txt", "x");
    unlink((dir + "/gone.txt").c_str());
    EXPECT_EQ(wait_exit(&server, 5000), 0);
    int64_t stopped = monotonic_ms();
    std::string printed;
    bool ended = false;
    while (!ended && monotonic_ms() - stopped < 3000) {
        struct pollfd entry = {output[0], POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0) ended = true;
        else printed.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_TRUE(ended) << "no end-of-file 3 s after the server exited: a child holds the pipe";
    EXPECT_EQ(printed, "") << "the server prints nothing while it serves";
    close(output[0]);

    // The child still finishes its answer.
    received += read_until_close(slow, 30000);
    size_t head_end = received.find("\r\n\r\n") + 4;
    EXPECT_EQ(received.size() - head_end, static_cast<size_t>(big_size)) << "the answer was cut";
}

}  // namespace
