// The child of one connection: forked by the accept loop, it lets go of
// everything but its connection, the data directory and the standard three
// before it answers.
#pragma once

#include "core/settings.h"

namespace shelfd {

// Opens the server's life pipe (core/server_end.h), first at start-up, so
// that it takes the lowest free descriptors. Without one the children never
// see the server's end.
void open_life_pipe();
// Before the server exits after a change of the card: children finish the
// answer they send and take no further request. (Any other end of the
// server stops them at once.)
void tell_children_card_gone();
// Opens the spare /dev/null that every child takes as its stdout and stderr
// in place of the launcher's (start-up, before any connection).
void open_quiet_output();
// Lists what the server holds, for its children to close: last at start-up,
// once everything that lasts is open.
void list_held_descriptors();
// Forks a child that answers the connection on socket_fd and closes the
// server's copy. False when no process could be had: the connection is then
// closed without an answer.
bool fork_child(int socket_fd, const server_config& config);

}  // namespace shelfd
