#include "request/read_head.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

bool head_scan_complete(head_scan* scan, const text_buffer* text) {
    if (scan->hidden) return false;
    // A terminator that ends in the new bytes may begin up to 3 bytes
    // before them.
    uint32_t from = scan->searched > 3 ? scan->searched - 3 : 0;
    const char* start = text->data + from;
    size_t span = text->length - from;
    const char* nul = static_cast<const char*>(memchr(start, '\0', span));
    if (nul != nullptr) {
        span = static_cast<size_t>(nul - start);
        scan->hidden = 1;
    }
    scan->searched = text->length;
    return memmem(start, span, "\r\n\r\n", 4) != nullptr || memmem(start, span, "\n\n", 2) != nullptr;
}

static int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is readable or the deadline passes; false on the deadline.
// deadline_ms < 0 waits without a limit.
static bool wait_readable(int fd, int64_t deadline_ms) {
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - monotonic_ms();
            if (left <= 0) return false;
            wait_ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        }
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, wait_ms);
        if (ready > 0) return true;  // readable, closed or failed: read tells which
        if (ready < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

head_read_result read_request_head(int fd, unsigned timeout_seconds) {
    static char piece[read_piece_size];
    head_scan scan = {0, 0};
    int64_t limit_ms = static_cast<int64_t>(timeout_seconds) * 1000;
    int64_t deadline = timeout_seconds > 0 ? monotonic_ms() + limit_ms : -1;

    for (;;) {
        if (!wait_readable(fd, deadline)) return HEAD_READ_TIMED_OUT;
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return HEAD_READ_ENDED;
        }
        if (n == 0) return HEAD_READ_ENDED;
        if (timeout_seconds > 0) deadline = monotonic_ms() + limit_ms;
        buffer_append(&req.request_text, piece, static_cast<uint32_t>(n));
        if (head_scan_complete(&scan, &req.request_text)) return HEAD_READ_ENDED;
        if (req.request_text.length >= request_head_limit) return HEAD_READ_ENDED;
    }
}
