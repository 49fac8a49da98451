#include "server/child_cap.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/limits.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace shelfd {

int child_ended_pipe[2] = {-1, -1};
int yield_pipe[2] = {-1, -1};

// A byte is in the yield pipe that no child may have taken yet.
static bool yield_asked = false;

// Children forked and not yet reaped; counted only when a cap is set.
static unsigned live_children = 0;

static void on_child_ended(int) {
    int saved = errno;
    char byte = 0;
    // A full pipe needs no more bytes: the loop wakes up all the same.
    long ignored = platform::write(child_ended_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void prepare_child_cap(const server_config& config) {
    if (config.max_children == 0) return;
    if (platform::pipe2(child_ended_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        char line[short_text_size];
        snprintf(line, sizeof line, "shelfd: cannot count children: %s\n", strerror(errno));
        platform::write_text(STDERR_FILENO, line);
        platform::exit_now(1);
    }
    platform::bsd_signal(SIGCHLD, on_child_ended);
    // Without it kept connections would hold every slot while others wait.
    if (config.keep_alive_seconds > 0 && platform::pipe2(yield_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        yield_pipe[0] = yield_pipe[1] = -1;
}

bool ask_idle_child_to_yield() {
    if (yield_asked || yield_pipe[1] < 0) return false;
    char byte = 0;
    yield_asked = platform::write(yield_pipe[1], &byte, 1) == 1;
    return yield_asked;
}

void count_child(const server_config& config) {
    if (config.max_children > 0) live_children++;
}

void reap_children() {
    // Bytes taken from the pipe per read: a byte stands for an ended child,
    // and any number of them means the same.
    char drained[64];
    while (platform::read(child_ended_pipe[0], drained, sizeof drained) > 0) {
    }
    while (platform::reap_child() > 0)
        if (live_children > 0) live_children--;
    // A slot is free: a request to yield that no child took is withdrawn.
    if (yield_pipe[0] >= 0) {
        while (platform::read(yield_pipe[0], drained, sizeof drained) > 0) {
        }
    }
    yield_asked = false;
}

bool children_at_cap(const server_config& config) {
    return config.max_children > 0 && live_children >= config.max_children;
}

}  // namespace shelfd
