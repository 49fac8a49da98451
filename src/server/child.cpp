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

// What reading and parsing a head came to.
enum class intake {
    request,  // routing comes next
    refused,  // answered with the failure
    nothing,  // no answer at all: the client left a kept connection, or the server was stopped
};

// Reads and parses the head on conn. first: the connection's first request
// (a kept connection that the client closes between requests ends without
// an answer).
static intake read_and_parse(connection& conn, const server_config& config, bool first, failure& failed) {
    // The head must be complete within the timeout of the connection being
    // taken, in the error state too: a silent or trickling client would
    // otherwise hold its child (and, under a child cap, its slot) for ever.
    // The deadline is kept by waiting, so the 408 page is built here in the
    // normal flow, never inside a signal handler.
    switch (read_request_head(conn, config.timeout_seconds)) {
    case head_read_result::timed_out:
        failed = head_timed_out;
        return intake::refused;
    case head_read_result::too_large:
        // Whatever part of it arrived: a cut head is no request.
        failed = head_unparsable;
        return intake::refused;
    case head_read_result::server_stopped:
        return intake::nothing;
    case head_read_result::closed:
    case head_read_result::failed:
        if (!first && conn.request.head.length == 0) return intake::nothing;
        // What arrived is parsed: a head cut short fails there.
        break;
    case head_read_result::complete:
        break;
    }
    switch (parse_request_head(conn.request, config)) {
    case parse_outcome::bad_request:
        failed = head_unparsable;
        return intake::refused;
    case parse_outcome::bad_method:
        failed = method_unknown;
        return intake::refused;
    case parse_outcome::ok:
        return intake::request;
    }
    return intake::request;
}

// What the connection may do after the answer to the request on conn, the
// served-th on it: carry a next request (how the answer says so), or close.
// The header block falls back to close for an answer that cannot keep it.
static connection_reuse reuse_allowed(const connection& conn, const server_config& config, unsigned served) {
    const request_record& request = conn.request;
    if (config.keep_alive_seconds == 0 || served >= requests_per_connection_max) return connection_reuse::close;
    // A card gone, or the error state: this answer is the last.
    if (conn.server_seen != server_state::running || error_text() != nullptr) return connection_reuse::close;
    // A head whose end was not seen cannot tell where the next one starts.
    if (request.head_length == 0 || !request_allows_next(request)) return connection_reuse::close;
    return request.version == http_version::v1_0 ? connection_reuse::keep_alive : connection_reuse::keep;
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

// One area lent to each request of the child in turn: the first block of
// its head, then the answer's leading bytes (the header block, built line
// by line in place). A usual request and its answer fit the area's first
// page, the one page the child writes for them, and need no allocation; a
// longer head or answer moves into a block of its own.
struct alignas(4096) request_area {
    char head[2560];
    char leading[13824];
};
static_assert(sizeof(request_area::leading) > header_line_size + 2048,
              "the leading bytes must have room for a header line after the usual ones");
static request_area area;

// Ends a connection that waits for no more bytes (none arrived since the
// last answer, or the server was stopped): straight out, with the last
// answer's exit status; nothing unread is left for the close to reset.
[[noreturn]] static void end_idle_connection(int exit_status) {
    platform::exit_now(exit_status);
}

// Ends a kept connection whose client already sent more (a pipelined
// request) without answering it: with the lingering close, so that what the
// client still sends cannot turn the close into a reset that loses the last
// answer's end.
[[noreturn]] static void close_unanswered(int socket_fd, const server_config& config, int exit_status) {
    transmission out = transmission_for(socket_fd, config);
    shut_down_and_drain(out);
    platform::exit_now(exit_status);
}

void process_request(int socket_fd, server_links links, const server_config& config) {
    // In the error state the answer is a short text that fits the socket's
    // buffer, sent without a send timeout: the one the socket inherited from
    // the listener is lifted.
    if (error_text() != nullptr) clear_send_timeout(socket_fd);

    // Carried from one request of a kept connection to the next: the bytes
    // the client sent after the head just answered (the start of its next
    // request), what the waits saw of the server, the last exit status.
    text_buffer pipelined;
    server_state server_seen = server_state::running;
    int exit_status = 0;
    for (unsigned served = 1;; served++) {
        connection conn;
        buffer_lend(conn.request.head, area.head, sizeof area.head);
        conn.fd = socket_fd;
        // After the card's end the pipe stays readable: no wait watches it.
        conn.server_end_fd = server_seen == server_state::running ? links.server_end_fd : -1;
        conn.yield_fd = links.yield_fd;
        conn.server_seen = server_seen;
        if (pipelined.length > 0) {
            // The next head came with the last one, so no wait has watched
            // the server's end since: one look without waiting. A server
            // gone leaves it unanswered, as one that comes after the end.
            if (server_end_seen(conn)) close_unanswered(socket_fd, config, exit_status);
            buffer_append(conn.request.head, pipelined.data, pipelined.length);
            buffer_clear(pipelined);
        } else if (served > 1) {
            // Up to the idle limit for the first byte of the next request;
            // then the head has the read timeout of any head.
            if (wait_for_next_request(conn, config.keep_alive_seconds) != next_request::arrived)
                end_idle_connection(exit_status);
        }

        route_decision decision;
        answer_record answer;
        buffer_lend(answer.leading, area.leading, sizeof area.leading);
        failure refused;
        switch (read_and_parse(conn, config, served == 1, refused)) {
        case intake::request:
            answer.reuse = reuse_allowed(conn, config, served);
            route_request(conn.request, config, decision);
            build_answer(conn.request, decision, config, conn.fd, answer);
            break;
        case intake::refused:
            // Nothing was routed: the decision stays fresh.
            answer_error(conn.request, decision, config, answer, refused);
            break;
        case intake::nothing:
            end_idle_connection(exit_status);
        }
        exit_status = answer.exit_status;

        // The sends each wait at most the send timeout for room in the socket
        // (inherited from the listener), so an answer ends only when the client
        // stops taking bytes, however long it takes to read.
        transmission out = transmission_for(socket_fd, config);
        out.server_end_fd = conn.server_end_fd;
        out.server_seen = conn.server_seen;
        transmit_answer(out, answer);
        server_seen = out.server_seen;
        bool kept = answer.reuse != connection_reuse::close && answer.leading.length > 0 &&
                    server_seen == server_state::running && finish_kept_answer(out);
        if (!kept) {
            shut_down_and_drain(out);
            // The one way out of a child after an answer. Straight out: the
            // records' memory and descriptors go with the process.
            platform::exit_now(exit_status);
        }
        const text_buffer& head = conn.request.head;
        if (head.length > conn.request.head_length)
            buffer_append(pipelined, head.data + conn.request.head_length, head.length - conn.request.head_length);
    }
}

}  // namespace shelfd
