// The whole work of a connection child: read, parse, route and answer the
// one request on the accepted connection.
#pragma once

namespace shelfd {

// Ends the process: with status 0 after a successful answer (or none where
// none is due), through fail_request (status 1), or without an answer when
// the path lacks the access prefix (status 1).
[[noreturn]] void process_request(int socket_fd);

}  // namespace shelfd
