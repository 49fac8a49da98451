#include "server/child.h"

#include <unistd.h>

#include "core/error_state.h"
#include "core/settings.h"
#include "request/connection.h"
#include "request/parse.h"
#include "request/read_head.h"
#include "request/route.h"
#include "response/error_page.h"
#include "response/file_response.h"
#include "response/transmit.h"

namespace shelfd {

// Answers what routing decided; returns only after a successful answer or
// when the answer is to be no answer at all.
static void carry_out(connection& conn, const route_decision& decision) {
    switch (decision.kind) {
    case route_kind::fail:
        fail_request(conn, decision.status, decision.extra_header, decision.text);
    case route_kind::drop:
        close_connection(conn);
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
    // In the error state the answer is a short text, sent without a send
    // timeout: the one the socket inherited from the listener is lifted.
    if (error_text() != nullptr) clear_send_timeout(conn);

    // The head must be complete within the timeout of the connection being
    // taken, in the error state too: a silent or trickling client would
    // otherwise hold its child (and, under a child cap, its slot) for ever.
    // The deadline is kept by waiting, so the 408 page is built here in the
    // normal flow, never inside a signal handler.
    switch (read_request_head(conn, timeout_seconds)) {
    case head_read_result::timed_out:
        fail_request(conn, 408, "", "No request appeared within a reasonable time period.");
    case head_read_result::too_large:
        // Whatever part of it arrived: a cut head is no request.
        fail_request(conn, 400, "", "Can't parse request.");
    case head_read_result::ended:
        break;
    }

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

    // The answer's sends each wait at most the send timeout for room in the
    // socket (inherited from the listener), so an answer ends only when the
    // client stops taking bytes, however long it takes to read.
    carry_out(conn, route_target(conn));
    close_connection(conn);
    // Straight out: the record's memory and descriptors go with the process.
    _exit(0);
}

}  // namespace shelfd
