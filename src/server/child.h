// The whole work of a connection child: read, parse, route and answer the
// one request on the accepted connection.
#pragma once

#include "core/settings.h"

namespace shelfd {

// Decides the answer (reading, parsing and routing the request), sends it,
// closes the connection and ends the process: with status 1 after an error
// answer or when the path lacks the access prefix (no answer), else 0. The
// only place where a child sends, closes and exits.
[[noreturn]] void process_request(int socket_fd, const server_config& config);

}  // namespace shelfd
