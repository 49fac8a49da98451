#include "harness.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SHELFD_BINARY
#define SHELFD_BINARY "shelfd"
#endif

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    close(fd);
    return port;
}

int connect_client(int port, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool port_is_listening(int port) {
    // Reads the kernel's table instead of connecting, so no child is forked.
    std::string table = read_file("/proc/net/tcp");
    char needle[32];
    snprintf(needle, sizeof needle, "0100007F:%04X 00000000:0000 0A", port);
    return table.find(needle) != std::string::npos;
}

std::string shelfd_binary() {
    const char* given = getenv("SHELFD_BIN");
    return given != nullptr && given[0] ? given : SHELFD_BINARY;
}

bool testing_android_binary() {
    const char* given = getenv("SHELFD_BIN_ANDROID");
    return given != nullptr && strcmp(given, "1") == 0;
}

// Builds argv and envp and execs; used in the forked child only.
static void exec_shelfd(const std::vector<std::string>& wrap, const std::vector<std::string>& args,
                        const env_list& env, const std::map<int, int>& inherited = {}) {
    std::vector<std::string> argv_strings = wrap;
    if (const char* runner = getenv("SHELFD_RUNNER"); runner != nullptr && runner[0])
        argv_strings.push_back(runner);
    argv_strings.push_back(shelfd_binary());
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    if (const char* path = getenv("PATH")) env_strings.push_back(std::string("PATH=") + path);
    for (auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    // Only stdin, stdout and stderr pass to the server, and those a test
    // hands on: descriptors the test runner left open would count against
    // its limits.
    for (auto [number, source] : inherited) {
        if (dup2(source, number) < 0) _exit(127);
        if (number == source) fcntl(number, F_SETFD, 0);  // dup2 left close-on-exec on
    }
    for (int fd = 3; fd < 1024; fd++)
        if (inherited.count(fd) == 0) close(fd);
    // The tests ignore nothing the server should see with its defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

static env_list server_env(const server_process& server, const server_options& options) {
    env_list env;
    env.push_back({"SHELFD_PASSWORD", options.password});
    env.push_back({"SHELFD_PORT", std::to_string(server.port)});
    for (auto& entry : options.extra_env) env.push_back(entry);
    return env;
}

bool start_server(server_process* server, const server_options& options) {
    server->port = options.port > 0 ? options.port : free_port();
    server->password = options.password;
    env_list env = server_env(*server, options);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        exec_shelfd(options.wrap, {options.data_dir}, env, options.inherited);
    }
    server->pid = pid;
    // Emulated binaries start slowly: allow them time.
    int64_t deadline = monotonic_ms() + 20000;
    while (!port_is_listening(server->port)) {
        if (monotonic_ms() > deadline || wait_exit(server, 0) >= 0) return false;
        usleep(10000);
    }
    if (options.login) server->prefix = login(server->port, options.password);
    return true;
}

bool start_server_on(server_process* server, const std::string& dir, const env_list& extra_env) {
    server_options options;
    options.data_dir = dir;
    options.extra_env = extra_env;
    return start_server(server, options);
}

void stop_and_remove(server_process* server, const std::string& dir) {
    stop_server(server);
    remove_tree(dir);
}

int wait_exit(server_process* server, int timeout_ms) {
    if (server->pid <= 0) return -1;
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int status;
        pid_t done = waitpid(server->pid, &status, WNOHANG);
        if (done == server->pid) {
            server->pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (done < 0) return -1;
        if (monotonic_ms() >= deadline) return -1;
        usleep(5000);
    }
}

bool is_running(const server_process& server) {
    return server.pid > 0 && kill(server.pid, 0) == 0;
}

long cpu_ticks(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // After the command name: the state is field 3, utime and stime are 14 and 15.
    long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
               &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

// Fields of /proc/PID/stat after the command name: [0] is the state (field 3).
static std::vector<std::string> stat_fields(pid_t pid) {
    std::vector<std::string> fields;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return fields;
    size_t pos = close_paren + 2;
    while (pos < stat.size()) {
        size_t space = stat.find(' ', pos);
        if (space == std::string::npos) space = stat.size();
        fields.push_back(stat.substr(pos, space - pos));
        pos = space + 1;
    }
    return fields;
}

std::vector<process_info> children_of(pid_t parent) {
    std::vector<process_info> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (struct dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        pid_t pid = static_cast<pid_t>(atoi(name));
        std::vector<std::string> fields = stat_fields(pid);
        if (fields.size() < 2) continue;  // gone meanwhile
        if (static_cast<pid_t>(atol(fields[1].c_str())) != parent) continue;
        out.push_back({pid, parent, fields[0].empty() ? '?' : fields[0][0]});
    }
    closedir(proc);
    return out;
}

int count_children(pid_t parent) {
    return static_cast<int>(children_of(parent).size());
}

int count_zombie_children(pid_t parent) {
    int zombies = 0;
    for (const process_info& child : children_of(parent))
        if (child.state == 'Z') zombies++;
    return zombies;
}

char process_state(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    if (fields.empty() || fields[0].empty()) return 0;
    return fields[0][0];
}

std::map<int, std::string> descriptor_targets(pid_t pid) {
    std::map<int, std::string> targets;
    std::string dir_name = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dir_name.c_str());
    if (dir == nullptr) return targets;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char target[4096];
        ssize_t n = readlink((dir_name + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n < 0) continue;  // closed meanwhile
        targets[atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
    }
    closedir(dir);
    return targets;
}

int stop_server(server_process* server) {
    if (server->pid <= 0) return -1;
    pid_t pid = server->pid;
    kill(pid, SIGTERM);
    int status = wait_exit(server, 5000);
    if (status < 0 && server->pid > 0) {
        kill(pid, SIGKILL);
        status = wait_exit(server, 5000);
    }
    return status;
}

static std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

run_result run_shelfd(const std::vector<std::string>& args, const env_list& env, int timeout_ms) {
    run_result result;
    char out_name[] = "/tmp/shelfd-out-XXXXXX";
    char err_name[] = "/tmp/shelfd-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    unlink(out_name);
    unlink(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        exec_shelfd({}, args, env);
    }
    server_process process;
    process.pid = pid;
    result.status = wait_exit(&process, timeout_ms);
    if (result.status < 0) {
        stop_server(&process);  // still running when the time was up
        result.status = -1;
    }
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    result.out = drain(out_fd);
    result.err = drain(err_fd);
    close(out_fd);
    close(err_fd);
    return result;
}

bool start_piped(piped_server* server, const std::string& dir, const env_list& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        exec_shelfd({}, {dir}, env);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    server->process.pid = pid;
    server->out_fd = out[0];
    server->err_fd = err[0];
    return true;
}

// Reads from fd, at most piece bytes at a time, until stop says the text is
// whole, the end, or the deadline.
static std::string read_pipe(int fd, int timeout_ms, size_t piece, bool (*stop)(const std::string&)) {
    std::string text;
    int64_t deadline = monotonic_ms() + timeout_ms;
    char buffer[4096];
    if (piece > sizeof buffer) piece = sizeof buffer;
    while (!stop(text)) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = read(fd, buffer, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string read_line(int fd, int timeout_ms) {
    // A byte at a time: what follows the line stays in the pipe.
    std::string text = read_pipe(fd, timeout_ms, 1, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

std::string read_to_end(int fd, int timeout_ms) {
    return read_pipe(fd, timeout_ms, 4096, [](const std::string&) { return false; });
}

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_until_close(int fd, int timeout_ms) {
    std::string raw;
    int64_t deadline = monotonic_ms() + timeout_ms;
    char buffer[65536];
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
}

http_answer http_exchange(int port, const std::string& request, const exchange_options& options) {
    http_answer answer;
    int fd = connect_client(port);
    if (fd < 0) return answer;
    if (options.pieces.empty()) {
        send_all(fd, request);
    } else {
        for (size_t i = 0; i < options.pieces.size(); i++) {
            if (i > 0) usleep(static_cast<useconds_t>(options.pause_ms) * 1000);
            send_all(fd, options.pieces[i]);
        }
    }
    if (options.shutdown_write) shutdown(fd, SHUT_WR);

    std::string raw = read_until_close(fd, options.timeout_ms);
    close(fd);
    answer = parse_answer(raw);
    return answer;
}

http_answer parse_answer(const std::string& raw) {
    http_answer answer;
    answer.raw = raw;
    answer.got_anything = !raw.empty();
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    answer.head = raw.substr(0, end + 4);
    answer.body = raw.substr(end + 4);
    size_t line_end = raw.find("\r\n");
    answer.status_line = raw.substr(0, line_end);
    size_t pos = line_end + 2;
    while (pos < end) {
        size_t next = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, next - pos);
        size_t colon = line.find(':');
        std::string name = colon == std::string::npos ? line : line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        answer.headers.push_back({name, value});
        pos = next + 2;
    }
    return answer;
}

std::vector<std::string> header_names(const http_answer& answer) {
    std::vector<std::string> names;
    for (const auto& header : answer.headers) names.push_back(header.first);
    return names;
}

std::string http_answer::header(const std::string& name) const {
    for (auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

bool http_answer::has_header(const std::string& name) const {
    for (auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string get_request(const std::string& path, const std::string& method,
                        const std::string& extra_headers) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::string without_date(const std::string& head) {
    size_t start = head.find("\r\nDate: ");
    if (start == std::string::npos) return head;
    start += 8;
    size_t end = head.find("\r\n", start);
    return head.substr(0, start) + "<date>" + head.substr(end);
}

std::string login(int port, const std::string& password) {
    // Read to the close: a server that keeps connections closes this one
    // after the answer only when asked.
    return http_exchange(port, get_request("/_LOGIN_/" + password, "GET", "Connection: close\r\n")).body;
}

// ---- Kept connections ---------------------------------------------------------

kept_client::kept_client(int port) : fd(connect_client(port)) {}

kept_client::~kept_client() {
    if (fd >= 0) close(fd);
}

bool kept_client::read_more(int timeout_ms) {
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
}

http_answer kept_client::next_answer(bool head_request, int timeout_ms) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    auto left = [&] { return static_cast<int>(std::max<int64_t>(deadline - monotonic_ms(), 0)); };
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (left() == 0 || !read_more(left())) {
            http_answer cut = parse_answer(pending);
            pending.clear();
            return cut;
        }
    }
    http_answer head_only = parse_answer(pending.substr(0, end + 4));
    size_t body_size = 0;
    bool sized = head_only.has_header("Content-Length");
    bool bodiless = head_request || head_only.status_line.find(" 304 ") != std::string::npos ||
                    head_only.status_line.find(" 204 ") != std::string::npos;
    if (sized && !bodiless) body_size = std::stoull(head_only.header("Content-Length"));
    if (!sized && !bodiless) {
        while (left() > 0 && read_more(left())) {
        }
        body_size = pending.size() - end - 4;
    }
    while (pending.size() < end + 4 + body_size && left() > 0 && read_more(left())) {
    }
    size_t whole = std::min(pending.size(), end + 4 + body_size);
    http_answer answer = parse_answer(pending.substr(0, whole));
    pending.erase(0, whole);
    return answer;
}

bool kept_client::closed_within(int timeout_ms) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - monotonic_ms());
        if (left <= 0) return false;
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, left) <= 0) return false;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

bool kept_client::send(const std::string& bytes) {
    return send_all(fd, bytes);
}
