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
// such call. With the data directory the lowest of the server's descriptors
// (it is opened first), that is as many calls as around the socket alone.
static bool close_ranges_around(kept_pair kept) {
    int from = first_spare;
    for (int fd : {kept.low, kept.high}) {
        if (fd < first_spare) continue;
        if (!close_span(from, fd - 1)) return false;
        from = fd + 1;
    }
    return highest_held < from || platform_close_range(static_cast<unsigned>(from), ~0U);
}

// In a child: keeps the client socket, the data directory and the standard
// three only, so that nothing else the server or its launcher holds stays
// open while the child sends (a launcher waits for end-of-file on a pipe it
// passed). Where neither way of closing them all works, what the accept loop
// holds is closed by name.
static void keep_only_the_connection(int socket_fd, int data_dir_fd) {
    kept_pair kept = kept_descriptors(socket_fd, data_dir_fd);
    bool spares_closed = close_ranges_around(kept) || each_open_spare([kept](int fd) {
        if (fd != kept.low && fd != kept.high) close(fd);
    });
    const int held[] = {server_fd, watch_fd, mounts_fd, quiet_fd, child_ended_pipe[0], child_ended_pipe[1]};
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
        process_request(socket_fd, config);
    }
    count_child(config);
    close(socket_fd);
    return true;
}

}  // namespace shelfd
