#include "server/child.h"

#include "core/error_state.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "request/connection.h"
#include "request/parse.h"
#include "request/read_head.h"
#include "request/route.h"
#include "response/answer.h"
#include "response/catalog_answer.h"
#include "response/error_page.h"
#include "response/file_answer.h"
#include "response/header.h"
#include "response/text_answer.h"
#include "response/transmit.h"

namespace shelfd {

constexpr failure head_timed_out = {408, "", "No request appeared within a reasonable time period."};
constexpr failure head_unparsable = {400, "", "Can't parse request."};
constexpr failure method_unknown = {501, "", "That method is not implemented."};

// Reads and parses the head on conn: true when routing comes next, else
// false with the failure to answer.
static bool read_and_parse(connection& conn, const server_config& config, failure& failed) {
    // The head must be complete within the timeout of the connection being
    // taken, in the error state too: a silent or trickling client would
    // otherwise hold its child (and, under a child cap, its slot) for ever.
    // The deadline is kept by waiting, so the 408 page is built here in the
    // normal flow, never inside a signal handler.
    switch (read_request_head(conn, config.timeout_seconds)) {
    case head_read_result::timed_out:
        failed = head_timed_out;
        return false;
    case head_read_result::too_large:
        // Whatever part of it arrived: a cut head is no request.
        failed = head_unparsable;
        return false;
    case head_read_result::complete:
    case head_read_result::closed:
    case head_read_result::failed:
        // What arrived is parsed: a head cut short fails there.
        break;
    }
    switch (parse_request_head(conn.request, config)) {
    case parse_outcome::bad_request:
        failed = head_unparsable;
        return false;
    case parse_outcome::bad_method:
        failed = method_unknown;
        return false;
    case parse_outcome::ok:
        return true;
    }
    return true;
}

// Builds the answer to what routing decided for the request that came on
// socket_fd. A request past the gate gets the cross-origin lines its Origin
// is granted, on every answer.
static void build_answer(const request_record& request, route_decision& decision, const server_config& config,
                         int socket_fd, answer_record& answer) {
    answer.cross_origin = grant_cross_origin(request, decision.gate_passed, config);
    switch (decision.kind) {
    case route_kind::fail:
        answer_error(request, decision, config, answer, {decision.status, decision.extra_header, decision.text});
        return;
    case route_kind::drop:
        // No answer, and the child ends as after a refused request.
        answer.exit_status = 1;
        return;
    case route_kind::text:
        answer_text(request, answer, decision.text);
        return;
    case route_kind::error_text:
        answer_error_text(request, decision, config, answer, error_text());
        return;
    case route_kind::file:
        answer_file(request, decision, config, answer);
        return;
    case route_kind::catalog:
        answer_catalog(request, decision, config, socket_fd, answer);
        return;
    case route_kind::comic_page:
        answer_comic_page(request, decision, config, answer);
        return;
    case route_kind::preflight:
        answer_preflight(answer);
        return;
    case route_kind::no_answer:
        return;
    }
}

void process_request(int socket_fd, const server_config& config) {
    // In the error state the answer is a short text that fits the socket's
    // buffer, sent without a send timeout: the one the socket inherited from
    // the listener is lifted.
    if (error_text() != nullptr) clear_send_timeout(socket_fd);

    connection conn;
    conn.fd = socket_fd;
    route_decision decision;
    answer_record answer;
    failure refused;
    if (read_and_parse(conn, config, refused)) {
        route_request(conn.request, config, decision);
        build_answer(conn.request, decision, config, conn.fd, answer);
    } else {
        // Nothing was routed: the decision stays fresh.
        answer_error(conn.request, decision, config, answer, refused);
    }

    // The sends each wait at most the send timeout for room in the socket
    // (inherited from the listener), so an answer ends only when the client
    // stops taking bytes, however long it takes to read.
    transmission out = transmission_for(socket_fd, config);
    transmit_answer(out, answer);
    shut_down_and_drain(out);
    // The one way out of a child. Straight out: the records' memory and
    // descriptors go with the process.
    platform::exit_now(answer.exit_status);
}

}  // namespace shelfd
