#include "server/fork_child.h"

#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "platform/platform.h"
#include "server/card_watch.h"
#include "server/child.h"
#include "server/child_cap.h"
#include "server/server.h"

namespace shelfd {

// The server's life pipe (core/server_end.h): every child keeps [0], only
// the server holds [1]; both -1 when no pipe could be had (the children
// then never see the server's end).
static int life_pipe[2] = {-1, -1};

void open_life_pipe() {
    if (platform::pipe2(life_pipe, O_CLOEXEC) != 0) life_pipe[0] = life_pipe[1] = -1;
}

void tell_children_card_gone() {
    if (life_pipe[1] < 0) return;
    char byte = 0;
    // The pipe is empty (no one reads it): one byte always fits.
    long ignored = platform::write(life_pipe[1], &byte, 1);
    (void)ignored;
}

// /dev/null, or -1 when it could not be opened (the children then close
// their stdout and stderr).
static int quiet_fd = -1;

void open_quiet_output() {
    quiet_fd = platform::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// A child's stdout and stderr are not the launcher's: a launcher that reads
// the server's output until end-of-file must see it when the server exits,
// not when the last child has finished sending. What a child could still
// write (running out of memory) goes nowhere. The server keeps both of its
// own until it exits: a launcher that reads stdout and stderr apart sees
// end-of-file on each only then, never at start-up.
static void leave_launcher_output() {
    if (quiet_fd >= 0) {
        platform::dup2(quiet_fd, STDOUT_FILENO);
        platform::dup2(quiet_fd, STDERR_FILENO);
    } else {
        platform::close(STDOUT_FILENO);
        platform::close(STDERR_FILENO);
    }
}

// The lowest descriptor a child may have to close: above the standard three.
constexpr int first_spare = STDERR_FILENO + 1;
// Most descriptors the server remembers holding; a server given more lets
// each child list its own.
constexpr int held_list_size = 256;

// What the server holds above the standard three besides a connection: its
// own descriptors and whatever its launcher left it open (a pipe at 50).
// Listed once at start-up: the server opens nothing after that which
// outlives a pass, and nobody else adds to its descriptors.
struct held_descriptors {
    bool listed = false;    // the system lists descriptors
    int count = 0;          // how many were listed, also past the list's end
    int highest = STDERR_FILENO;
    int numbers[held_list_size];
};
static held_descriptors held;

static void note_held(int fd, void*) {
    if (held.count < held_list_size) held.numbers[held.count] = fd;
    held.count++;
    if (fd > held.highest) held.highest = fd;
}

void list_held_descriptors() {
    held = {};
    held.listed = platform::each_open_descriptor(first_spare, note_held, nullptr);
}

// The descriptors a child keeps above the standard three (its socket, the
// data directory, the read ends of the life pipe and of the yield pipe),
// lowest first.
struct kept_set {
    int fds[4] = {-1, -1, -1, -1};
    int count = 0;
    bool holds(int fd) const {
        for (int i = 0; i < count; i++)
            if (fds[i] == fd) return true;
        return false;
    }
};

// The descriptors of candidates above the standard three (-1: none), sorted.
static kept_set kept_descriptors(std::initializer_list<int> candidates) {
    kept_set kept;
    for (int fd : candidates) {
        if (fd < first_spare || kept.holds(fd)) continue;
        int at = kept.count++;
        while (at > 0 && kept.fds[at - 1] > fd) {
            kept.fds[at] = kept.fds[at - 1];
            at--;
        }
        kept.fds[at] = fd;
    }
    return kept;
}

// Closes the descriptors from first to last, both included, when there are
// any; false when the system has no call for it.
static bool close_span(int first, int last) {
    if (first > last) return true;
    return platform::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last));
}

// Closes every descriptor above the standard three but the kept ones, with
// one call per gap around them that holds any; false when the system has no
// such call. The data directory and the life pipe are the lowest of the
// server's descriptors (they are opened first), so that is as many calls as
// around the socket alone.
static bool close_ranges_around(const kept_set& kept) {
    int from = first_spare;
    for (int i = 0; i < kept.count; i++) {
        if (!close_span(from, kept.fds[i] - 1)) return false;
        from = kept.fds[i] + 1;
    }
    bool nothing_above = held.listed && held.highest < from;
    return nothing_above || platform::close_range(static_cast<unsigned>(from), ~0U);
}

// Closes what the server listed but the kept ones (the data directory, the
// pipes' read ends, and the connection should a descriptor of the list have been closed and its
// number reused for it); false when there is no whole list.
static bool close_listed(const kept_set& kept) {
    if (!held.listed || held.count > held_list_size) return false;
    for (int i = 0; i < held.count; i++)
        if (!kept.holds(held.numbers[i])) platform::close(held.numbers[i]);
    return true;
}

static void close_unless_kept(int fd, void* context) {
    if (!static_cast<const kept_set*>(context)->holds(fd)) platform::close(fd);
}

// In a child: keeps the client socket, the data directory, the read end of
// the life pipe and the standard three only, so that nothing else the
// server or its launcher holds stays open while the child sends (a launcher
// waits for end-of-file on a pipe it passed; the life pipe must end when the
// server does). Where no call closes a range (Linux before 5.9, Android's
// filter), the child closes what the server listed at start-up, one call
// each; past the list's size it lists its own; where the system lists
// nothing, it closes what the accept loop holds by name.
static void keep_only_the_connection(int socket_fd, int data_dir_fd) {
    kept_set kept = kept_descriptors({socket_fd, data_dir_fd, life_pipe[0], yield_pipe[0]});
    bool spares_closed = close_ranges_around(kept) || close_listed(kept) ||
                         platform::each_open_descriptor(first_spare, close_unless_kept, &kept);
    const int own[] = {server_fd, watch_fd, mounts_fd, quiet_fd, child_ended_pipe[0], child_ended_pipe[1],
                       life_pipe[1], yield_pipe[1]};
    for (int fd : own) {
        // stdout and stderr, which the spare may stand as, are already the
        // child's own.
        if (fd < 0 || fd == STDOUT_FILENO || fd == STDERR_FILENO) continue;
        if (spares_closed && fd >= first_spare) continue;
        platform::close(fd);
    }
}

bool fork_child(int socket_fd, const server_config& config) {
    pid_t pid = platform::fork();
    if (pid < 0) {
        // No process for this connection now (the process limit reached,
        // memory pressure): the connection is closed without an answer.
        platform::close(socket_fd);
        return false;
    }
    if (pid == 0) {
        leave_launcher_output();
        keep_only_the_connection(socket_fd, config.data_dir_fd);
        process_request(socket_fd, {life_pipe[0], yield_pipe[0]}, config);
    }
    count_child(config);
    platform::close(socket_fd);
    return true;
}

}  // namespace shelfd
