#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error_state.h"
#include "core/unique_fd.h"
#include "server/card_watch.h"
#include "server/child_cap.h"
#include "server/fork_child.h"
#include "server/server.h"

namespace shelfd {

int server_fd = -1;

// Bytes offered to accept for the peer's address (which is not used).
constexpr socklen_t peer_buffer_size = 128;
// Pause after a failure that will repeat at once (a wait or an accept
// without a free descriptor, fork without a free process), so that pending
// connections do not spin the loop.
constexpr useconds_t busy_pause_us = 100 * 1000;

// ---- The listening socket -------------------------------------------------------

// Prints why the server cannot start on port and ends it with status 1.
[[noreturn]] static void fail_start(const char* step, uint16_t port, int error) {
    const char* reason = error == EADDRINUSE ? "port in use" : strerror(error);
    fprintf(stderr, "shelfd: %s 127.0.0.1:%u: %s\n", step, static_cast<unsigned>(port), reason);
    _exit(1);
}

int open_listener(const struct sockaddr_in& address) {
    uint16_t port = ntohs(address.sin_port);
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail_start("cannot create a socket for", port, errno);
    int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        fail_start("cannot set SO_REUSEADDR for", port, errno);
    if (bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
        fail_start("cannot bind", port, errno);
    if (listen(fd.get(), listen_backlog) != 0) fail_start("cannot listen on", port, errno);
    return fd.release();
}

uint16_t bound_port(int fd, uint16_t asked) {
    struct sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0)
        fail_start("cannot read the port of", asked, errno);
    return ntohs(bound.sin_port);
}

// ---- Waiting ----------------------------------------------------------------------

// What ends a wait of the accept loop.
enum class loop_event {
    card_changed,       // an entry of the data directory went away, or its file system
    child_ended,        // under a child cap: a slot may be free
    client_waiting,     // a connection waits in the listen backlog
    transient_failure,  // the wait failed; the error state says how
};

// The descriptors of one wait: the readable ones, and the mount table, whose
// change shows as an exceptional condition.
struct wait_set {
    fd_set readable;
    fd_set exceptional;
    int count = 0;  // one more than the highest descriptor in either
};

static void add_to_set(int fd, fd_set* set, int* count) {
    if (fd < 0) return;
    FD_SET(fd, set);
    if (fd >= *count) *count = fd + 1;
}

static bool is_set(int fd, const fd_set* set) {
    return fd >= 0 && FD_ISSET(fd, set);
}

// True once a wait has seen the card change: that pass may still serve a
// connection that was already waiting, and the next one ends the server
// whatever else is ready.
static bool card_gone = false;

// Waits, without a time limit, until something needs the loop; a caught
// signal (SIGHUP) or a change of another mount only starts the wait again.
// The card watch is looked at in every wait: a stream of connections that
// keeps the listener ready never hides it. At the cap the listener is left
// out, so new connections queue in the backlog until a child ends.
static loop_event wait_for_event(const server_config& config) {
    if (card_gone) return loop_event::card_changed;
    for (;;) {
        wait_set set;
        FD_ZERO(&set.readable);
        FD_ZERO(&set.exceptional);
        if (!children_at_cap(config)) add_to_set(server_fd, &set.readable, &set.count);
        add_to_set(watch_fd, &set.readable, &set.count);
        add_to_set(child_ended_pipe[0], &set.readable, &set.count);
        add_to_set(mounts_fd, &set.exceptional, &set.count);
        if (select(set.count, &set.readable, nullptr, &set.exceptional, nullptr) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            enter_error_state(error_code::select_failed);
            return loop_event::transient_failure;
        }
        bool mounts_changed = is_set(mounts_fd, &set.exceptional);
        card_gone = card_is_gone(config, is_set(watch_fd, &set.readable), mounts_changed);
        if (is_set(child_ended_pipe[0], &set.readable)) return loop_event::child_ended;
        if (is_set(server_fd, &set.readable)) return loop_event::client_waiting;
        if (card_gone) return loop_event::card_changed;
        if (mounts_changed) continue;
        enter_error_state(error_code::listener_not_ready);
        return loop_event::transient_failure;
    }
}

// ---- The accept loop ------------------------------------------------------------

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

// Accepts the waiting connection and forks its child. False after a failure
// that would repeat at once (no free descriptor, no free process).
static bool serve_waiting_client(const server_config& config) {
    struct sockaddr_storage peer;
    socklen_t peer_length = peer_buffer_size;
    int socket_fd = accept(server_fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_length);
    if (socket_fd < 0) {
        if (accept_error_is_passing(errno)) return true;
        enter_error_state(error_code::accept_failed, strerror(errno));
        return false;
    }
    return fork_child(socket_fd, config);
}

void accept_loop(const server_config& config) {
    for (;;) {
        switch (wait_for_event(config)) {
        case loop_event::card_changed:
            // Children still sending finish their answers: only the server ends.
            _exit(0);
        case loop_event::child_ended:
            reap_children();
            break;
        case loop_event::client_waiting:
            if (!serve_waiting_client(config)) usleep(busy_pause_us);
            break;
        case loop_event::transient_failure:
            usleep(busy_pause_us);
            break;
        }
    }
}

}  // namespace shelfd
