#include "server/child_cap.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/settings.h"
#include "platform/platform.h"

namespace shelfd {

int child_ended_pipe[2] = {-1, -1};

// Children forked and not yet reaped; counted only when a cap is set.
static unsigned live_children = 0;

static void on_child_ended(int) {
    int saved = errno;
    char byte = 0;
    // A full pipe needs no more bytes: the loop wakes up all the same.
    ssize_t ignored = write(child_ended_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void prepare_child_cap(const server_config& config) {
    if (config.max_children == 0) return;
    if (pipe2(child_ended_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "shelfd: cannot count children: %s\n", strerror(errno));
        _exit(1);
    }
    platform_bsd_signal(SIGCHLD, on_child_ended);
}

void count_child(const server_config& config) {
    if (config.max_children > 0) live_children++;
}

void reap_children() {
    // Bytes taken from the pipe per read: a byte stands for an ended child,
    // and any number of them means the same.
    char drained[64];
    while (read(child_ended_pipe[0], drained, sizeof drained) > 0) {
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        if (live_children > 0) live_children--;
}

bool children_at_cap(const server_config& config) {
    return config.max_children > 0 && live_children >= config.max_children;
}

}  // namespace shelfd
