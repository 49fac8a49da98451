// The child of one connection: forked by the accept loop, it lets go of
// everything but its connection, the data directory and the standard three
// before it answers.
#pragma once

#include "core/settings.h"

namespace shelfd {

// Opens the spare /dev/null that every child takes as its stdout and stderr
// in place of the launcher's (start-up, before any connection).
void open_quiet_output();
// Forks a child that answers the connection on socket_fd and closes the
// server's copy. False when no process could be had: the connection is then
// closed without an answer.
bool fork_child(int socket_fd, const server_config& config);

}  // namespace shelfd
