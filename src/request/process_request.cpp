#include "request/process_request.h"

#include <csignal>
#include <unistd.h>

#include "request/parse.h"
#include "request/read_head.h"
#include "request/request_record.h"
#include "request/route.h"
#include "response/error_page.h"
#include "response/file_response.h"
#include "server/config.h"
#include "server/error_state.h"

void on_send_timeout(int) {
    _exit(1);
}

// Answers what routing decided; returns only after a successful answer or
// when the answer is to be no answer at all.
static void carry_out(const route_decision& decision) {
    switch (decision.kind) {
    case ROUTE_FAIL:
        fail_request(decision.status, decision.title, decision.extra_header, decision.text);
    case ROUTE_DROP:
        _exit(1);
    case ROUTE_SERVE_TEXT:
        serve_text(decision.text);
        return;
    case ROUTE_SERVE_FILE:
        serve_file();
        return;
    case ROUTE_CONTINUE:
    case ROUTE_NO_ANSWER:
        return;
    }
}

void process_request() {
    // In the error state no timeout is armed at any point of the child.
    unsigned timeout = my_err_str == nullptr ? timeout_seconds : 0;

    reset_request_record();
    // The read timeout is kept by waiting with a deadline, so the 408 page is
    // built here in the normal flow, never inside a signal handler.
    if (read_request_head(client_fd, timeout) == HEAD_READ_TIMED_OUT)
        fail_request(408, "Request Timeout", "",
                     "No request appeared within a reasonable time period.");

    int open_range = 0;
    switch (parse_request_head(&open_range)) {
    case PARSE_BAD_REQUEST:
        fail_request(400, "Bad Request", "", "Can't parse request.");
    case PARSE_BAD_METHOD:
        fail_request(501, "Not Implemented", "", "That method is not implemented.");
    case PARSE_OK:
        break;
    }

    route_decision checked = check_request_path();
    if (checked.kind != ROUTE_CONTINUE) carry_out(checked);

    // From here on the whole answer, however large, has one send timeout.
    // Its handler, on_send_timeout, is installed once at start-up: no alarm
    // is pending before this point (the head is read with a deadline), so
    // the child only arms it.
    if (timeout > 0) alarm(timeout);
    carry_out(route_target(open_range));
}
