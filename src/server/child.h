// The whole work of a connection child: read, parse, route and answer the
// one request on the accepted connection.
#pragma once

#include "core/settings.h"

namespace shelfd {

// Decides the answer (reading, parsing and routing the request), sends it,
// closes the connection and ends the process: with status 1 after an error
// answer or when the path lacks the access prefix (no answer), else 0. The
// only place where a child sends, closes and exits.
// What links a child to its server: the read end of the server's life pipe
// (core/server_end.h), watched while the child waits for the client (a
// stopped server ends the child at its next wait, without an answer or with
// the answer cut), and of the yield pipe (server/child_cap.h), watched while
// a kept connection waits for its next request; -1 where there is none.
struct server_links {
    int server_end_fd = -1;
    int yield_fd = -1;
};
[[noreturn]] void process_request(int socket_fd, server_links links, const server_config& config);

}  // namespace shelfd
