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

// The descriptors a child keeps above the standard three: its socket and the
// data directory (-1 when there is none), lowest first.
struct kept_pair {
    int low;
    int high;
};

static kept_pair kept_descriptors(int socket_fd, int data_dir_fd) {
    if (data_dir_fd < first_spare) return {-1, socket_fd};
    return data_dir_fd < socket_fd ? kept_pair{data_dir_fd, socket_fd} : kept_pair{socket_fd, data_dir_fd};
}

static bool is_kept(int fd, kept_pair kept) {
    return fd == kept.low || fd == kept.high;
}

// Closes the descriptors from first to last, both included, when there are
// any; false when the system has no call for it.
static bool close_span(int first, int last) {
    if (first > last) return true;
    return platform::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last));
}

// Closes every descriptor above the standard three but the kept ones, with
// one call per gap around them that holds any; false when the system has no
// such call. With the data directory the lowest of the server's descriptors
// (it is opened first), that is as many calls as around the socket alone.
static bool close_ranges_around(kept_pair kept) {
    int from = first_spare;
    for (int fd : {kept.low, kept.high}) {
        if (fd < first_spare) continue;
        if (!close_span(from, fd - 1)) return false;
        from = fd + 1;
    }
    bool nothing_above = held.listed && held.highest < from;
    return nothing_above || platform::close_range(static_cast<unsigned>(from), ~0U);
}

// Closes what the server listed but the kept ones (the data directory, and
// the connection should a descriptor of the list have been closed and its
// number reused for it); false when there is no whole list.
static bool close_listed(kept_pair kept) {
    if (!held.listed || held.count > held_list_size) return false;
    for (int i = 0; i < held.count; i++)
        if (!is_kept(held.numbers[i], kept)) platform::close(held.numbers[i]);
    return true;
}

static void close_unless_kept(int fd, void* context) {
    if (!is_kept(fd, *static_cast<const kept_pair*>(context))) platform::close(fd);
}

// In a child: keeps the client socket, the data directory and the standard
// three only, so that nothing else the server or its launcher holds stays
// open while the child sends (a launcher waits for end-of-file on a pipe it
// passed). Where no call
// closes a range (Linux before 5.9, Android's filter), the child closes what
// the server listed at start-up, one call each; past the list's size it
// lists its own; where the system lists nothing, it closes what the accept
// loop holds by name.
static void keep_only_the_connection(int socket_fd, int data_dir_fd) {
    kept_pair kept = kept_descriptors(socket_fd, data_dir_fd);
    bool spares_closed = close_ranges_around(kept) || close_listed(kept) ||
                         platform::each_open_descriptor(first_spare, close_unless_kept, &kept);
    const int own[] = {server_fd, watch_fd, mounts_fd, quiet_fd, child_ended_pipe[0], child_ended_pipe[1]};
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
        process_request(socket_fd, config);
    }
    count_child(config);
    platform::close(socket_fd);
    return true;
}

}  // namespace shelfd
