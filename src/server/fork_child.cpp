#include "server/fork_child.h"

#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "core/settings.h"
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
    if (pipe2(life_pipe, O_CLOEXEC) != 0) life_pipe[0] = life_pipe[1] = -1;
}

void tell_children_card_gone() {
    if (life_pipe[1] < 0) return;
    char byte = 0;
    // The pipe is empty (no one reads it): one byte always fits.
    ssize_t ignored = write(life_pipe[1], &byte, 1);
    (void)ignored;
}

// /dev/null, or -1 when it could not be opened (the children then close
// their stdout and stderr).
static int quiet_fd = -1;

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

// The lowest descriptor a child may have to close: above the standard three.
constexpr int first_spare = STDERR_FILENO + 1;

// The highest descriptor the server holds besides a connection (its own and
// whatever its launcher left it), found before the first fork, since the
// server opens nothing after start-up that outlives a pass; -1 until then.
// A child closes above its socket only when this lies above it: one call
// less for every connection of a server whose launcher left nothing there.
static int highest_held = -1;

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

// Calls visit(fd) for every descriptor the system lists as open above the
// standard three (but the listing's own); false when there is no list to
// read. Not in the Android builds (bionic's or the musl one an app ships):
// there the app's process starter has already closed what the app held, and
// reading the list would cost every child several more calls.
template <typename Visit>
static bool each_open_spare(Visit visit) {
#if defined(__ANDROID__) || defined(SHELFD_ANDROID_BUILD)
    (void)visit;
    return false;
#else
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return false;
    int own = dirfd(listing);
    while (struct dirent* entry = readdir(listing)) {
        uint64_t fd;
        if (!parse_setting_number(entry->d_name, INT32_MAX, &fd)) continue;  // "." and ".."
        if (fd >= first_spare && static_cast<int>(fd) != own) visit(static_cast<int>(fd));
    }
    closedir(listing);
    return true;
#endif
}

static int find_highest_held(int socket_fd) {
    int highest = STDERR_FILENO;
    bool listed = each_open_spare([&](int fd) {
        if (fd != socket_fd && fd > highest) highest = fd;
    });
    return listed ? highest : INT_MAX;
}

// Closes the descriptors from first to last, both included, when there are
// any; false when the system has no call for it.
static bool close_span(int first, int last) {
    if (first > last) return true;
    return platform_close_range(static_cast<unsigned>(first), static_cast<unsigned>(last));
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
    return highest_held < from || platform_close_range(static_cast<unsigned>(from), ~0U);
}

// In a child: keeps the client socket, the data directory, the read end of
// the life pipe and the standard three only, so that nothing else the
// server or its launcher holds stays open while the child sends (a launcher
// waits for end-of-file on a pipe it passed; the life pipe must end when the
// server does). Where neither way of closing them all works, what the
// accept loop holds is closed by name.
static void keep_only_the_connection(int socket_fd, int data_dir_fd) {
    kept_set kept = kept_descriptors({socket_fd, data_dir_fd, life_pipe[0], yield_pipe[0]});
    bool spares_closed = close_ranges_around(kept) || each_open_spare([&kept](int fd) {
        if (!kept.holds(fd)) close(fd);
    });
    const int held[] = {server_fd, watch_fd, mounts_fd, quiet_fd, child_ended_pipe[0], child_ended_pipe[1],
                        life_pipe[1], yield_pipe[1]};
    for (int fd : held) {
        // stdout and stderr, which the spare may stand as, are already the
        // child's own.
        if (fd < 0 || fd == STDOUT_FILENO || fd == STDERR_FILENO) continue;
        if (spares_closed && fd >= first_spare) continue;
        close(fd);
    }
}

bool fork_child(int socket_fd, const server_config& config) {
    if (highest_held < 0) highest_held = find_highest_held(socket_fd);
    pid_t pid = fork();
    if (pid < 0) {
        // No process for this connection now (the process limit reached,
        // memory pressure): the connection is closed without an answer.
        close(socket_fd);
        return false;
    }
    if (pid == 0) {
        leave_launcher_output();
        keep_only_the_connection(socket_fd, config.data_dir_fd);
        process_request(socket_fd, {life_pipe[0], yield_pipe[0]}, config);
    }
    count_child(config);
    close(socket_fd);
    return true;
}

}  // namespace shelfd
