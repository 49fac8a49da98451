// The server process: start-up and the accept loop that forks one child per
// connection. The loop's rooms have headers of their own: card_watch.h,
// child_cap.h, fork_child.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "core/settings.h"

namespace shelfd {

// Backlog of the listening socket: connections queue while the server forks.
constexpr int listen_backlog = 1024;
// Bytes of the start-up line: "http://127.0.0.1:65535/" + the prefix + "/\n".
constexpr size_t announce_line_size = 64;

// The listening socket.
extern int server_fd;

// Fills prefix with access_prefix_digits upper-case hexadecimal digits and a
// NUL, drawn from the system's secure random source; false when none
// answered.
bool draw_access_prefix(char* prefix);
// Creates, configures, binds and starts the listening socket; ends the
// process with status 1 and a line on stderr on any failure.
int open_listener(const struct sockaddr_in& address);
// The port the listening socket fd is bound to (the one the system chose
// for port 0, the port asked for); ends the process with status 1 and a line
// on stderr when the system cannot tell.
uint16_t bound_port(int fd, uint16_t asked);
// Waits for connections and forks a child for each; ends the server with
// status 0 when the card changes. Never returns.
[[noreturn]] void accept_loop(const server_config& config);
// The start-up sequence for config (complete: its access prefix drawn and
// its data directory opened), then the accept loop. Never returns.
[[noreturn]] void run_server(const server_config& config);

}  // namespace shelfd
