#include "server/child.h"

#include <csignal>
#include <unistd.h>

#include "core/error_state.h"
#include "core/settings.h"
#include "request/connection.h"
#include "request/parse.h"
#include "request/read_head.h"
#include "request/route.h"
#include "response/error_page.h"
#include "response/file_response.h"

namespace shelfd {

void on_send_timeout(int) {
    _exit(1);
}

// Answers what routing decided; returns only after a successful answer or
// when the answer is to be no answer at all.
static void carry_out(connection& conn, const route_decision& decision) {
    switch (decision.kind) {
    case route_kind::fail:
        fail_request(conn, decision.status, decision.extra_header, decision.text);
    case route_kind::drop:
        _exit(1);
    case route_kind::serve_text:
        serve_text(conn, decision.text);
        return;
    case route_kind::serve_error_text:
        serve_error_text(conn, error_text());
        return;
    case route_kind::serve_file:
        serve_file(conn);
        return;
    case route_kind::next:
    case route_kind::no_answer:
        return;
    }
}

void process_request(int socket_fd) {
    connection conn;
    conn.fd = socket_fd;
    // In the error state no timeout is armed at any point of the child.
    unsigned timeout = error_text() == nullptr ? timeout_seconds : 0;

    // The read timeout is kept by waiting with a deadline, so the 408 page is
    // built here in the normal flow, never inside a signal handler.
    if (read_request_head(conn, timeout) == head_read_result::timed_out)
        fail_request(conn, 408, "", "No request appeared within a reasonable time period.");

    switch (parse_request_head(conn.request)) {
    case parse_outcome::bad_request:
        fail_request(conn, 400, "", "Can't parse request.");
    case parse_outcome::bad_method:
        fail_request(conn, 501, "", "That method is not implemented.");
    case parse_outcome::ok:
        break;
    }

    route_decision checked = check_request_path(conn.request);
    if (checked.kind != route_kind::next) carry_out(conn, checked);

    // From here on the whole answer, however large, has one send timeout.
    // Its handler, on_send_timeout, is installed once at start-up: no alarm
    // is pending before this point (the head is read with a deadline), so
    // the child only arms it.
    if (timeout > 0) alarm(timeout);
    carry_out(conn, route_target(conn));
}

}  // namespace shelfd
