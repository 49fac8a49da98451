#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error_state.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "platform/platform.h"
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

uint16_t bound_port(int fd) {
    struct sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0)
        fail_start("cannot read the port of", errno);
    return ntohs(bound.sin_port);
}

// ---- The card going away ------------------------------------------------------
// Deleting or moving away an entry of the data directory, or unmounting its
// file system (the card being taken out), ends the server. A lazy unmount
// sends the watch nothing while the server works inside the directory (its
// file system stays alive for it), so the mount table is watched as well.

// The mount table, pollable for changes; -1 when not watched.
static int mounts_fd = -1;
// Where the data directory is and what it is, to tell after a change of the
// mount table whether its path still leads to it.
static char* data_dir_path = nullptr;
static dev_t data_dir_device = 0;
static ino_t data_dir_inode = 0;

// Opens the mount table when the server works in its data directory.
static void watch_mounts() {
    struct stat here;
    if (error_text() != nullptr || stat(".", &here) != 0) return;
    data_dir_path = getcwd(nullptr, 0);  // absolute: data_dir may be relative
    if (data_dir_path == nullptr) return;
    // A path the system cannot look up whole would look unmounted at once.
    if (strlen(data_dir_path) >= PATH_MAX) {
        free(data_dir_path);
        data_dir_path = nullptr;
        return;
    }
    data_dir_device = here.st_dev;
    data_dir_inode = here.st_ino;
    mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// True when the data directory's path no longer leads to the directory the
// server works in: its file system was unmounted, or another mounted there.
static bool data_dir_unmounted() {
    struct stat now;
    return stat(data_dir_path, &now) != 0 || now.st_dev != data_dir_device || now.st_ino != data_dir_inode;
}

void create_watch() {
    // Results are not examined: without a watch the server simply keeps
    // running. IN_UNMOUNT (followed by IN_IGNORED) comes when the file
    // system goes while nothing holds it.
    watch_fd = inotify_init();
    if (watch_fd >= 0) inotify_add_watch(watch_fd, data_dir, IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT);
    watch_mounts();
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
// write (running out of memory) goes nowhere. The server keeps both of its
// own until it exits: a launcher that reads stdout and stderr apart sees
// end-of-file on each only then, never at start-up.
static void leave_launcher_output() {
    if (quiet_fd >= 0) {
        dup2(quiet_fd, STDOUT_FILENO);
        dup2(quiet_fd, STDERR_FILENO);
    } else {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
}

// ---- The child cap ----------------------------------------------------------
// Android kills an app's forked processes beyond a device-wide limit, the
// server among them; with SHELFD_MAX_CHILDREN the accept loop stops taking
// connections at the cap, and waiting clients stay in the listen backlog.

// Children forked and not yet reaped; counted only when a cap is set.
static unsigned live_children = 0;
// The SIGCHLD handler writes a byte here, so that the wait of the accept
// loop ends when a child ends (a signal alone could arrive just before it).
static int child_ended_pipe[2] = {-1, -1};

static void on_child_ended(int) {
    int saved = errno;
    char byte = 0;
    // A full pipe needs no more bytes: the loop wakes up all the same.
    ssize_t ignored = write(child_ended_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void prepare_child_cap() {
    if (max_children == 0) return;
    if (pipe2(child_ended_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "shelfd: cannot count children: %s\n", strerror(errno));
        _exit(1);
    }
    platform_bsd_signal(SIGCHLD, on_child_ended);
}

// Empties the wake-up pipe and reaps every child that has ended.
static void reap_children() {
    // Bytes taken from the pipe per read: a byte stands for an ended child,
    // and any number of them means the same.
    char drained[64];
    while (read(child_ended_pipe[0], drained, sizeof drained) > 0) {
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        if (live_children > 0) live_children--;
}

// True when a cap is set and reached, after reaping what has ended.
static bool children_at_cap() {
    if (max_children == 0) return false;
    reap_children();
    return live_children >= max_children;
}

// In a child: closes what the accept loop holds (the listener, the watch
// and the mount table, the wake-up pipe of the child cap, the spare
// /dev/null), so that the child
// holds the client socket and the standard three only. The server opens all
// of them at start-up, before any connection, so they lie between the
// standard three and the socket, where one call closes them (and whatever
// else a launcher left open there); the loop catches any that do not, and
// all of them where the system has no such call. stdout and stderr, which a
// spare may stand as, are already the child's own.
static void keep_only_the_connection(int socket_fd) {
    const int held[] = {server_fd, watch_fd, mounts_fd, quiet_fd, child_ended_pipe[0], child_ended_pipe[1]};
    constexpr int first_spare = STDERR_FILENO + 1;
    bool ranged = socket_fd > first_spare &&
                  platform_close_range(static_cast<unsigned>(first_spare), static_cast<unsigned>(socket_fd - 1));
    for (int fd : held) {
        if (fd < 0 || fd == STDOUT_FILENO || fd == STDERR_FILENO) continue;
        if (ranged && fd >= first_spare && fd < socket_fd) continue;
        close(fd);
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
        leave_launcher_output();
        keep_only_the_connection(socket_fd);
        process_request(socket_fd);
    }
    if (max_children > 0) live_children++;
    close(socket_fd);
}

// Adds fd to the readiness set; *count is one more than the highest in it.
static void watch_for_reading(int fd, fd_set* set, int* count) {
    if (fd < 0) return;
    FD_SET(fd, set);
    if (fd >= *count) *count = fd + 1;
}

void accept_loop() {
    for (;;) {
        // At the cap the listening socket is left out of the wait: new
        // connections queue in the backlog until a child ends.
        bool at_cap = children_at_cap();
        fd_set ready;
        FD_ZERO(&ready);
        int count = 0;
        if (!at_cap) watch_for_reading(server_fd, &ready, &count);
        watch_for_reading(watch_fd, &ready, &count);
        watch_for_reading(child_ended_pipe[0], &ready, &count);
        // A change of the mount table shows as an exceptional condition.
        fd_set mounts_changed;
        FD_ZERO(&mounts_changed);
        watch_for_reading(mounts_fd, &mounts_changed, &count);
        if (select(count, &ready, nullptr, &mounts_changed, nullptr) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            enter_error_state(error_code::select_failed);
            if (at_cap) {
                usleep(busy_pause_us);
                continue;
            }
            // Go on to accept, which waits for a client (at most the receive
            // timeout the listener carries for its connections; then EAGAIN
            // starts the next pass).
            FD_ZERO(&ready);
            FD_ZERO(&mounts_changed);
            FD_SET(server_fd, &ready);
        }
        bool mounts_moved = mounts_fd >= 0 && FD_ISSET(mounts_fd, &mounts_changed);
        if (mounts_moved && data_dir_unmounted()) _exit(0);
        if (at_cap || !FD_ISSET(server_fd, &ready)) {
            if (watch_fd >= 0 && FD_ISSET(watch_fd, &ready)) _exit(0);
            // A child ended (the next pass reaps it), or another mount changed.
            if (at_cap || mounts_moved || (child_ended_pipe[0] >= 0 && FD_ISSET(child_ended_pipe[0], &ready)))
                continue;
            enter_error_state(error_code::listener_not_ready);
            continue;
        }
        struct sockaddr_storage peer;
        socklen_t peer_length = peer_buffer_size;
        int socket_fd = accept(server_fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_length);
        if (socket_fd < 0) {
            if (accept_error_is_passing(errno)) continue;
            enter_error_state(error_code::accept_failed, strerror(errno));
            usleep(busy_pause_us);
            continue;
        }
        serve_connection(socket_fd);
    }
}

}  // namespace shelfd
