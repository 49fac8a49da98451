#include "core/text_buffer.h"

#include <cstdlib>
#include <cstring>

namespace shelfd {

void buffer_append(text_buffer& buffer, const void* bytes, uint32_t count) {
    if (buffer.capacity == 0) {
        if (count > UINT32_MAX - buffer_slack) out_of_memory();
        buffer.capacity = count + buffer_slack;
        buffer.length = 0;
        buffer.data = static_cast<char*>(malloc(buffer.capacity));
        if (buffer.data == nullptr) out_of_memory();
    } else if (buffer.length + static_cast<uint64_t>(count) >= buffer.capacity) {
        // The bytes and the NUL would not fit. Sizes are 32-bit: a block that
        // would pass that range is refused like any failed allocation.
        uint64_t wanted = static_cast<uint64_t>(buffer.length) + count + buffer_slack;
        if (wanted > UINT32_MAX) out_of_memory();
        char* grown = static_cast<char*>(realloc(buffer.data, wanted));
        if (grown == nullptr) out_of_memory();
        buffer.data = grown;
        buffer.capacity = static_cast<uint32_t>(wanted);
    }
    if (count > 0) memmove(buffer.data + buffer.length, bytes, count);
    buffer.length += count;
    buffer.data[buffer.length] = '\0';
}

void buffer_append_text(text_buffer& buffer, const char* text) {
    size_t length = strlen(text);
    if (length > UINT32_MAX) out_of_memory();
    buffer_append(buffer, text, static_cast<uint32_t>(length));
}

void buffer_clear(text_buffer& buffer) {
    buffer.length = 0;
    if (buffer.data != nullptr) buffer.data[0] = '\0';
}

void buffer_free(text_buffer& buffer) {
    free(buffer.data);
    buffer = text_buffer{};
}

}  // namespace shelfd
