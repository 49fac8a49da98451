// The whole work of a connection child: read, parse, route and answer the
// one request on the accepted connection.
#pragma once

namespace shelfd {

// Returns after a successful answer (the child then exits with status 0), or
// ends the process itself: through fail_request (status 1), or without an
// answer when the path lacks the access prefix (status 1).
void process_request(int socket_fd);

}  // namespace shelfd
