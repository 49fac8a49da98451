// The server process: start-up, the listening socket, the directory watch and
// the accept loop that forks one child per connection.
#pragma once

#include <netinet/in.h>

// Backlog of the listening socket: connections queue while the server forks.
constexpr int listen_backlog = 1024;

extern int server_fd;
extern int watch_fd;

// Fills path_insert with 16 upper-case hexadecimal digits drawn from the
// system's secure random source; false when none answered.
bool draw_path_insert();
// Creates, configures, binds and starts the listening socket; ends the
// process with status 1 on any failure.
int open_listener(const struct sockaddr_in* address);
// The start-up sequence, then the accept loop. Never returns.
[[noreturn]] void run_server();

void on_terminate(int sig);
void on_hangup(int sig);
