#include "core/error_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text_buffer.h"

namespace shelfd {

char* error_state_text = nullptr;

// Both steps format into areas of this size; snprintf cuts a longer
// message instead of overrunning them.
constexpr size_t error_area_size = error_text_max + 1;

// The message of each code, as the reader app has always shown it.
static const char* error_message(error_code code) {
    switch (code) {
    case error_code::select_failed: return "error 2010 select error";
    case error_code::listener_not_ready: return "error 2011 FD_ISSET";
    case error_code::accept_failed: return "error 2012 accept";
    case error_code::data_dir_unreachable: return "4002: chdir";
    }
    return "";
}

void enter_error_state(error_code code, const char* detail) {
    char message[error_area_size];
    if (detail != nullptr)
        snprintf(message, sizeof message, "%s %s", error_message(code), detail);
    else
        snprintf(message, sizeof message, "%s", error_message(code));

    // "ERROR:" and the message, cut to the 127 characters the text may hold.
    char text[error_area_size];
    constexpr int prefix_length = 6;  // "ERROR:"
    snprintf(text, sizeof text, "ERROR:%.*s", error_text_max - prefix_length, message);

    char* copy = strdup(text);
    if (copy == nullptr) out_of_memory();
    free(error_state_text);
    error_state_text = copy;
}

}  // namespace shelfd
