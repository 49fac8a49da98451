// The server process: start-up, the listening socket, the directory watch and
// the accept loop that forks one child per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

namespace shelfd {

// Backlog of the listening socket: connections queue while the server forks.
constexpr int listen_backlog = 1024;
// Bytes of the start-up line: "http://127.0.0.1:65535/" + the prefix + "/\n".
constexpr size_t announce_line_size = 64;

// The accept loop's descriptors: the listener and the directory watch (-1
// when no watch could be had).
extern int server_fd;
extern int watch_fd;
// /dev/null, opened at start-up, which every child takes as its stdout and
// stderr in place of the launcher's (-1 when it could not be opened: the
// children then close theirs).
extern int quiet_fd;

// Fills access_prefix with 16 upper-case hexadecimal digits drawn from the
// system's secure random source; false when none answered.
bool draw_access_prefix();
// Creates, configures, binds and starts the listening socket; ends the
// process with status 1 and a line on stderr on any failure.
int open_listener(const struct sockaddr_in& address);
// The port the listening socket is bound to (the one the system chose for
// port 0); ends the process with status 1 and a line on stderr when the
// system cannot tell.
uint16_t bound_port(int fd);
// Watches the data directory for entries deleted or moved away.
void create_watch();
// With a child cap set: counts the children and wakes the accept loop when
// one ends (SIGCHLD). Without a cap the system reaps them unseen.
void prepare_child_cap();
// Opens quiet_fd.
void open_quiet_output();
// Waits for connections and forks a child for each. Never returns.
[[noreturn]] void accept_loop();
// The start-up sequence, then the accept loop. Never returns.
[[noreturn]] void run_server();

void on_terminate(int sig);
void on_hangup(int sig);

}  // namespace shelfd
