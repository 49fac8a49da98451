// The child cap (SHELFD_MAX_CHILDREN): Android kills an app's forked
// processes beyond a device-wide limit, the server among them, so at the cap
// the accept loop stops taking connections, and waiting clients stay in the
// listen backlog until a child ends.
#pragma once

#include "core/settings.h"

namespace shelfd {

// The wake-up pipe: a byte arrives at [0] when a child ends, so that the
// accept loop's wait ends (a signal alone could arrive just before it).
// Both -1 when no cap is set.
extern int child_ended_pipe[2];
// With a cap and kept connections: a byte at [0] asks one child that waits
// idle on a kept connection to end it, so that a connection waiting in the
// backlog gets its slot (the first idle child to read the byte takes it).
// Both -1 otherwise.
extern int yield_pipe[2];

// With a cap set: opens the pipe and counts the children from now on.
// Without one the system reaps them unseen. Ends the process with status 1
// and a line on stderr when the pipe cannot be had.
void prepare_child_cap(const server_config& config);
// Counts a child just forked (when a cap is set).
void count_child(const server_config& config);
// Empties the wake-up pipe and reaps every child that has ended.
void reap_children();
// True when a cap is set and that many children are running.
bool children_at_cap(const server_config& config);
// At the cap, with a connection waiting: asks one idle kept connection to
// end. Once per ended child: false when already asked (or there is no way).
bool ask_idle_child_to_yield();

}  // namespace shelfd
