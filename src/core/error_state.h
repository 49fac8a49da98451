// The error state: once a start-up or accept-loop step has failed, every file
// request is answered with "ERROR:" and the failure message instead of a file.
// The text is process-wide: start-up and the accept loop set it, children
// inherit it and only read it.
#pragma once

namespace shelfd {

// The failures that put the server into the error state; the number is part
// of the text the reader app shows.
enum class error_code {
    select_failed = 2010,       // waiting for a connection failed
    listener_not_ready = 2011,  // the wait ended without a connection or a watch event
    accept_failed = 2012,       // accept failed for a reason that is not the client's
    data_dir_unreachable = 4002,  // the data directory could not be entered
};

// Null in normal operation; "ERROR:<message>" (at most error_text_max
// characters) once the server is in the error state. The server never leaves
// it; tests reset it by hand.
extern char* error_state_text;

// Longest text error_state_text can hold, without its NUL.
constexpr int error_text_max = 127;

// Puts the server into the error state: error_state_text becomes "ERROR:" +
// the code's message, followed by detail when it is not null (for example
// strerror's text). A message that would not fit is cut. Releases the text
// it replaces. Sends and prints nothing, never ends the process.
void enter_error_state(error_code code, const char* detail = nullptr);

// The error text, or null in normal operation.
inline const char* error_text() {
    return error_state_text;
}

}  // namespace shelfd
