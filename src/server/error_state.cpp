#include "server/error_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "request/request_record.h"

char* my_err_str = nullptr;

// Both steps format into 128-byte areas; vsnprintf cuts a longer message
// instead of overrunning them.
constexpr size_t error_area_size = error_text_max + 1;

void set_startup_error(const char* format, ...) {
    char message[error_area_size];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // "ERROR:" and the message, cut to the 127 characters the text may hold.
    char text[error_area_size];
    int prefix = snprintf(text, sizeof text, "ERROR:");
    snprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), "%.*s",
             static_cast<int>(sizeof text) - prefix - 1, message);

    char* copy = strdup(text);
    if (copy == nullptr) out_of_memory();
    free(my_err_str);
    my_err_str = copy;
}
