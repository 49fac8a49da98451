// End-to-end test helpers: start the real shelfd binary on a free port with
// its environment and a temporary data directory, talk raw bytes to it over
// sockets, and stop only the processes started here, by PID.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include "support.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

using env_list = std::vector<std::pair<std::string, std::string>>;

// Temporary directories, files and the offset byte pattern (support.h).
using test_support::make_temp_dir;
using test_support::monotonic_ms;
using test_support::offset_bytes;
using test_support::read_file;
using test_support::remove_tree;
using test_support::wait_until;
using test_support::write_file;

// A loopback port nobody listens on right now.
int free_port();
// True when something accepts connections on 127.0.0.1:port.
bool port_is_listening(int port);

// The binary under test: $SHELFD_BIN, else the one built with the tests.
// $SHELFD_RUNNER (an emulator such as qemu-aarch64) runs it when set.
std::string shelfd_binary();
// True when the binary under test is an Android build (SHELFD_BIN_ANDROID=1,
// set by scripts/test-cross.sh beside SHELFD_BIN).
bool testing_android_binary();

struct server_process {
    pid_t pid = -1;
    int port = 0;
    std::string password;
    std::string prefix;  // filled by start_server through the login route
};

struct server_options {
    std::string data_dir;
    int port = 0;                   // 0: a free one
    std::string password = "open-sesame";
    env_list extra_env;             // more SHELFD_* settings
    bool login = true;              // fetch the access prefix once started
    std::vector<std::string> wrap;  // command put before the binary (e.g. prlimit ...)
    // Descriptors the server finds open at start, as a launcher may leave
    // them: {number in the server, the test's descriptor}.
    std::map<int, int> inherited;
};

// Starts the server and waits until it listens (and has logged in when asked).
bool start_server(server_process* server, const server_options& options);
// start_server on dir with the default options and these more settings.
bool start_server_on(server_process* server, const std::string& dir, const env_list& extra_env = {});
// Stops the server and removes its data directory (a suite's tear-down).
void stop_and_remove(server_process* server, const std::string& dir);
// Exit status once the process has ended within timeout_ms, else -1.
// A process ended by a signal gives 128 + the signal number.
int wait_exit(server_process* server, int timeout_ms);
// SIGTERM, then SIGKILL if it lingers; returns its exit status.
int stop_server(server_process* server);
bool is_running(const server_process& server);
// Processor time (user + system) a process has used so far, in clock ticks.
long cpu_ticks(pid_t pid);

// ---- Processes, seen through /proc --------------------------------------------

struct process_info {
    pid_t pid = -1;
    pid_t ppid = -1;
    char state = '?';
};
// Every live process whose parent is `parent` (zombies included).
std::vector<process_info> children_of(pid_t parent);
int count_children(pid_t parent);
int count_zombie_children(pid_t parent);
// State letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when gone.
char process_state(pid_t pid);
// What each open descriptor of a process refers to, by number, as
// /proc/PID/fd shows it ("socket:[...]", a file's name, "anon_inode:..."):
// empty when the process is gone.
std::map<int, std::string> descriptor_targets(pid_t pid);

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs the binary to its end with exactly these arguments and environment
// (plus PATH), capturing stdout and stderr.
run_result run_shelfd(const std::vector<std::string>& args, const env_list& env, int timeout_ms = 10000);

// A server started as an app launches it: stdout and stderr are pipes the
// test reads (out_fd, err_fd; the caller closes them).
struct piped_server {
    server_process process;
    int out_fd = -1;
    int err_fd = -1;
};
// Starts the binary on dir with exactly these settings (plus PATH) and its
// stdout and stderr on pipes; does not wait for it to listen.
bool start_piped(piped_server* server, const std::string& dir, const env_list& env);
// The first line of fd without its "\n", read within timeout_ms; "" when
// none came whole.
std::string read_line(int fd, int timeout_ms);
// Everything fd yields until its end (or timeout_ms passes).
std::string read_to_end(int fd, int timeout_ms);

struct http_answer {
    bool got_anything = false;  // false: closed without a byte
    std::string raw;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string head;  // the header block up to and including the blank line
    std::string body;
    // Value of the first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct exchange_options {
    bool shutdown_write = false;  // half-close after sending
    int timeout_ms = 20000;       // whole exchange
    std::vector<std::string> pieces;  // sent one after the other, with pauses
    int pause_ms = 50;
};

// A connected socket to 127.0.0.1:port, or -1. A receive_buffer > 0 is set
// before the handshake, where it decides the window the client offers.
int connect_client(int port, int receive_buffer = 0);
// Everything the peer sends until it closes (or timeout_ms passes).
std::string read_until_close(int fd, int timeout_ms = 20000);
// Sends all bytes; false when the connection failed.
bool send_all(int fd, const std::string& bytes);

// Connects, sends request (or the pieces), reads until the server closes.
http_answer http_exchange(int port, const std::string& request, const exchange_options& options = {});
http_answer parse_answer(const std::string& raw);
// The names of the answer's header lines, in order.
std::vector<std::string> header_names(const http_answer& answer);
// "GET <path> HTTP/1.1" with a Host header and the blank line.
std::string get_request(const std::string& path, const std::string& method = "GET",
                        const std::string& extra_headers = "");
// The Date line carries the current time; this replaces its value.
std::string without_date(const std::string& head);
// The body of GET /_LOGIN_/<password>.
std::string login(int port, const std::string& password);

// One client connection that reads answers one at a time, by their
// Content-Length, and keeps what arrives after an answer for the next (a
// connection the server keeps open).
struct kept_client {
    int fd = -1;
    std::string pending;  // bytes read past the last answer
    explicit kept_client(int port);
    ~kept_client();
    kept_client(const kept_client&) = delete;
    kept_client& operator=(const kept_client&) = delete;
    // Waits at most timeout_ms for more bytes; false when the server closed
    // (or reset) the connection or nothing came in time.
    bool read_more(int timeout_ms);
    // The next whole answer: its head, then as many body bytes as its
    // Content-Length says (none after HEAD or for a 304). An answer without
    // a Content-Length is read to the close. got_anything false when the
    // connection ended first.
    http_answer next_answer(bool head_request = false, int timeout_ms = 10000);
    // True when the server closes the connection within timeout_ms (bytes
    // that still arrive are kept in pending).
    bool closed_within(int timeout_ms);
    bool send(const std::string& bytes);
};

// A test with a data directory of its own and a server it may start on it;
// the server is stopped and the directory removed after the test.
struct server_test : ::testing::Test {
    std::string dir;
    server_process server;
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override {
        if (server.pid > 0) stop_server(&server);
        remove_tree(dir);
    }
    void start(const env_list& env = {}) { ASSERT_TRUE(start_server_on(&server, dir, env)); }
};
