#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error_state.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "server/child.h"
#include "server/server.h"

namespace shelfd {

int server_fd = -1;
int watch_fd = -1;
int quiet_fd = -1;

// Bytes offered to accept for the peer's address (which is not used).
constexpr socklen_t peer_buffer_size = 128;
// Pause after a failure that will repeat at once (accept without a free
// descriptor, fork without a free process), so that pending connections do
// not spin the loop.
constexpr useconds_t busy_pause_us = 100 * 1000;

// Prints why the server cannot start and ends it with status 1.
[[noreturn]] static void fail_start(const char* step, int error) {
    const char* reason = error == EADDRINUSE ? "port in use" : strerror(error);
    fprintf(stderr, "shelfd: %s 127.0.0.1:%u: %s\n", step, static_cast<unsigned>(listen_port), reason);
    _exit(1);
}

int open_listener(const struct sockaddr_in& address) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail_start("cannot create a socket for", errno);
    int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        fail_start("cannot set SO_REUSEADDR for", errno);
    if (bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
        fail_start("cannot bind", errno);
    if (listen(fd.get(), listen_backlog) != 0) fail_start("cannot listen on", errno);
    return fd.release();
}

void create_watch() {
    // Deleting or moving away an entry of the data directory (the card being
    // taken out) ends the server. Results are not examined: without a watch
    // the server simply keeps running.
    watch_fd = inotify_init();
    if (watch_fd >= 0) inotify_add_watch(watch_fd, data_dir, IN_DELETE | IN_MOVED_FROM);
}

// Failures of accept that concern one connection (or the network) rather
// than the server: the next pass simply goes on.
static bool accept_error_is_passing(int error) {
    switch (error) {
    case EINTR: case EAGAIN: case EPROTO: case ECONNABORTED: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

void open_quiet_output() {
    quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// A child's stdout and stderr are not the launcher's: a launcher that reads
// the server's output until end-of-file must see it when the server exits,
// not when the last child has finished sending. What a child could still
// write (running out of memory) goes nowhere.
static void leave_launcher_output() {
    if (quiet_fd >= 0) {
        dup2(quiet_fd, STDOUT_FILENO);
        dup2(quiet_fd, STDERR_FILENO);
    } else {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
}

static void serve_connection(int socket_fd) {
    pid_t pid = fork();
    if (pid < 0) {
        // No process for this connection now (the process limit reached,
        // memory pressure). The server goes on: the connection is closed
        // without an answer, and the pause keeps a queue of connections from
        // spinning the loop until a child has ended and freed a process.
        close(socket_fd);
        usleep(busy_pause_us);
        return;
    }
    if (pid == 0) {
        close(server_fd);
        leave_launcher_output();
        process_request(socket_fd);
    }
    close(socket_fd);
}

void accept_loop() {
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(server_fd, &ready);
        int count = server_fd + 1;
        if (watch_fd >= 0) {
            FD_SET(watch_fd, &ready);
            if (watch_fd >= count) count = watch_fd + 1;
        }
        if (select(count, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            set_startup_error(error_code::select_failed);
            FD_SET(server_fd, &ready);  // go on to accept, which waits for a client
        }
        if (!FD_ISSET(server_fd, &ready)) {
            if (watch_fd >= 0 && FD_ISSET(watch_fd, &ready)) _exit(0);
            set_startup_error(error_code::listener_not_ready);
            continue;
        }
        struct sockaddr_storage peer;
        socklen_t peer_length = peer_buffer_size;
        int socket_fd = accept(server_fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_length);
        if (socket_fd < 0) {
            if (accept_error_is_passing(errno)) continue;
            set_startup_error(error_code::accept_failed, strerror(errno));
            usleep(busy_pause_us);
            continue;
        }
        serve_connection(socket_fd);
    }
}

}  // namespace shelfd
