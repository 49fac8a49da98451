#include "request/request_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/platform.h"

request_record req;
int client_fd = -1;
struct stat sb;

void out_of_memory() {
    platform_write_text(2, "shelfd: out of memory\n");
    _exit(1);
}

void reset_request_record() {
    req.body_length = -1;
    req.status = 0;
    req.method = 0;
    req.url_path = nullptr;
    req.file_name = nullptr;
    req.trailing_path = nullptr;
    req.query = "";
    req.user_agent = "";
    req.request_text.capacity = 0;
    req.request_text.length = 0;
    req.line_pos = 0;
}

void buffer_append(text_buffer* buffer, const void* bytes, uint32_t count) {
    if (buffer->capacity == 0) {
        // A restart: the old block (if any) is left alone, a new one begins.
        if (count > UINT32_MAX - buffer_slack) out_of_memory();
        buffer->capacity = count + buffer_slack;
        buffer->length = 0;
        buffer->data = static_cast<char*>(malloc(buffer->capacity));
        if (buffer->data == nullptr) out_of_memory();
    } else if (buffer->length + static_cast<uint64_t>(count) >= buffer->capacity) {
        // The bytes and the NUL would not fit. Sizes are 32-bit: a block that
        // would pass that range is refused like any failed allocation.
        uint64_t wanted = static_cast<uint64_t>(buffer->length) + count + buffer_slack;
        if (wanted > UINT32_MAX) out_of_memory();
        char* grown = static_cast<char*>(realloc(buffer->data, wanted));
        if (grown == nullptr) out_of_memory();
        buffer->data = grown;
        buffer->capacity = static_cast<uint32_t>(wanted);
    }
    if (count > 0) memmove(buffer->data + buffer->length, bytes, count);
    buffer->length += count;
    buffer->data[buffer->length] = '\0';
}

void response_append(const void* bytes, uint32_t count) {
    buffer_append(&req.response_text, bytes, count);
}

void flush_response() {
    ssize_t ignored = write(client_fd, req.response_text.data, req.response_text.length);
    (void)ignored;
}

char* take_line() {
    text_buffer* text = &req.request_text;
    uint32_t start = req.line_pos;
    for (uint32_t i = start; i < text->length; i++) {
        char c = text->data[i];
        if (c != '\r' && c != '\n') continue;
        text->data[i] = '\0';
        req.line_pos = i + 1;
        if (c == '\r' && i + 1 < text->length && text->data[i + 1] == '\n') {
            text->data[i + 1] = '\0';
            req.line_pos = i + 2;
        }
        return text->data + start;
    }
    if (req.line_pos < text->length) req.line_pos = text->length;
    return nullptr;
}
