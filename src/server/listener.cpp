#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error_state.h"
#include "core/limits.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "server/card_watch.h"
#include "server/child_cap.h"
#include "server/fork_child.h"
#include "server/server.h"

namespace shelfd {

int server_fd = -1;

// Pause after a failure that will repeat at once (a wait or an accept
// without a free descriptor, fork without a free process), so that pending
// connections do not spin the loop.
constexpr int busy_pause_ms = 100;

// ---- The listening socket -------------------------------------------------------

// Prints why the server cannot start on port and ends it with status 1.
[[noreturn]] static void fail_start(const char* step, uint16_t port, int error) {
    const char* reason = error == EADDRINUSE ? "port in use" : strerror(error);
    char line[short_text_size];
    snprintf(line, sizeof line, "shelfd: %s 127.0.0.1:%u: %s\n", step, static_cast<unsigned>(port), reason);
    platform::write_text(STDERR_FILENO, line);
    platform::exit_now(1);
}

int open_listener(const struct sockaddr_in& address) {
    uint16_t port = ntohs(address.sin_port);
    unique_fd fd(platform::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail_start("cannot create a socket for", port, errno);
    if (platform::set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        fail_start("cannot set SO_REUSEADDR for", port, errno);
    if (platform::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
        fail_start("cannot bind", port, errno);
    if (platform::listen(fd.get(), listen_backlog) != 0) fail_start("cannot listen on", port, errno);
    return fd.release();
}

uint16_t bound_port(int fd, uint16_t asked) {
    struct sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    if (platform::socket_name(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0)
        fail_start("cannot read the port of", asked, errno);
    return ntohs(bound.sin_port);
}

// ---- Waiting ----------------------------------------------------------------------

// What ends a wait of the accept loop.
enum class loop_event {
    card_changed,       // an entry went away, the data directory itself, or its file system
    child_ended,        // under a child cap: a slot may be free
    client_waiting,     // a connection waits in the listen backlog
    transient_failure,  // the wait failed; the error state says how
};

// The descriptors of every wait, in a set built once: the listener, the
// directory watch, the wake-up pipe of the child cap, and the mount table,
// whose change shows as an exceptional condition (POLLPRI, with POLLERR).
// An absent descriptor (-1) is left out by the wait. poll's set has no bound
// on descriptor numbers, so a launcher that leaves a thousand descriptors
// open changes nothing.
enum wait_slot { slot_listener, slot_watch, slot_child_ended, slot_mounts, slot_count };

// What the accept loop carries from one pass to the next. It lives in the
// loop's own stack frame: the one page of the server that every pass writes
// anyway, so that after a fork the server copies that page alone before it
// forks again.
struct loop_state {
    struct pollfd wait_set[slot_count];
    // True once a wait has seen the card change: that pass may still serve
    // a connection that was already waiting, and the next one ends the
    // server whatever else is ready.
    bool card_gone = false;
    // At the cap: an idle kept connection was asked to end since a child
    // last ended (the listener is left out of the wait until then).
    bool yield_requested = false;
};

static void build_wait_set(loop_state& loop) {
    loop.wait_set[slot_listener] = {server_fd, POLLIN, 0};
    loop.wait_set[slot_watch] = {watch_fd, POLLIN, 0};
    loop.wait_set[slot_child_ended] = {child_ended_pipe[0], POLLIN, 0};
    loop.wait_set[slot_mounts] = {mounts_fd, POLLPRI, 0};
}

// What the last wait saw on a slot: readable (or closed, or failed: the
// call that follows tells which), or for the mount table any change.
static bool slot_ready(const loop_state& loop, wait_slot slot) {
    return loop.wait_set[slot].fd >= 0 && loop.wait_set[slot].revents != 0;
}

// Waits, without a time limit, until something needs the loop; a caught
// signal (SIGHUP), a change of another mount or a change beside the data
// directory only starts the wait again.
// The card watch is looked at in every wait: a stream of connections that
// keeps the listener ready never hides it. At the cap the listener is left
// out, so new connections queue in the backlog until a child ends.
static loop_event wait_for_event(const server_config& config, loop_state& loop) {
    if (loop.card_gone) return loop_event::card_changed;
    for (;;) {
        // A negative descriptor is skipped by the wait. At the cap the
        // listener is watched only until an idle kept connection has been
        // asked to give its slot up.
        bool at_cap = children_at_cap(config);
        bool may_ask = at_cap && yield_pipe[1] >= 0 && !loop.yield_requested;
        loop.wait_set[slot_listener].fd = !at_cap || may_ask ? server_fd : -1;
        // Once the card is gone, one more look without waiting (below).
        if (platform::poll(loop.wait_set, slot_count, loop.card_gone ? 0 : -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            enter_error_state(error_code::select_failed);
            return loop_event::transient_failure;
        }
        bool mounts_changed = slot_ready(loop, slot_mounts);
        bool watch_ready = slot_ready(loop, slot_watch);
        bool looked_again = loop.card_gone;
        if (!loop.card_gone) loop.card_gone = card_is_gone(config, watch_ready, mounts_changed);
        if (slot_ready(loop, slot_child_ended)) return loop_event::child_ended;
        if (slot_ready(loop, slot_listener)) {
            if (!at_cap) return loop_event::client_waiting;
            loop.yield_requested = true;
            ask_idle_child_to_yield();
            if (!loop.card_gone) continue;
        }
        // The watch's events are read after the wait: a connection that came
        // in between, before the change, is still served (one more look).
        if (loop.card_gone && !looked_again) continue;
        if (loop.card_gone) return loop_event::card_changed;
        // A change that left the data directory where it was.
        if (mounts_changed || watch_ready) continue;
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
    // The peer's address is not asked for: nothing uses it.
    int socket_fd = platform::accept(server_fd, nullptr, nullptr);
    if (socket_fd < 0) {
        if (accept_error_is_passing(errno)) return true;
        enter_error_state(error_code::accept_failed, strerror(errno));
        return false;
    }
    return fork_child(socket_fd, config);
}

void accept_loop(const server_config& config) {
    loop_state loop;
    build_wait_set(loop);
    for (;;) {
        switch (wait_for_event(config, loop)) {
        case loop_event::card_changed:
            // Children still sending finish their answers; the server ends.
            tell_children_card_gone();
            platform::exit_now(0);
        case loop_event::child_ended:
            reap_children();
            loop.yield_requested = false;
            break;
        case loop_event::client_waiting:
            if (!serve_waiting_client(config)) platform::pause_ms(busy_pause_ms);
            break;
        case loop_event::transient_failure:
            platform::pause_ms(busy_pause_ms);
            break;
        }
    }
}

}  // namespace shelfd
