#include "core/text_buffer.h"

#include <cstdlib>
#include <cstring>

namespace shelfd {

char* buffer_reserve(text_buffer& buffer, uint32_t count) {
    if (buffer.capacity == 0) {
        if (count > UINT32_MAX - buffer_slack) out_of_memory();
        buffer.capacity = count + buffer_slack;
        buffer.length = 0;
        buffer.data = static_cast<char*>(malloc(buffer.capacity));
        if (buffer.data == nullptr) out_of_memory();
        buffer.lent = false;
    } else if (buffer.length + static_cast<uint64_t>(count) >= buffer.capacity) {
        // The bytes and the NUL would not fit. Sizes are 32-bit: a block that
        // would pass that range is refused like any failed allocation.
        uint64_t wanted = static_cast<uint64_t>(buffer.length) + count + buffer_slack;
        if (wanted > UINT32_MAX) out_of_memory();
        char* grown;
        if (buffer.lent) {
            grown = static_cast<char*>(malloc(wanted));
            if (grown != nullptr) memcpy(grown, buffer.data, buffer.length);
        } else {
            grown = static_cast<char*>(realloc(buffer.data, wanted));
        }
        if (grown == nullptr) out_of_memory();
        buffer.data = grown;
        buffer.capacity = static_cast<uint32_t>(wanted);
        buffer.lent = false;
    }
    return buffer.data + buffer.length;
}

void buffer_commit(text_buffer& buffer, uint32_t count) {
    buffer.length += count;
    buffer.data[buffer.length] = '\0';
}

uint32_t buffer_room(const text_buffer& buffer) {
    return buffer.capacity > buffer.length ? buffer.capacity - buffer.length - 1 : 0;
}

void buffer_lend(text_buffer& buffer, char* block, uint32_t capacity) {
    buffer.data = block;
    buffer.capacity = capacity;
    buffer.length = 0;
    buffer.lent = true;
    block[0] = '\0';
}

void buffer_append(text_buffer& buffer, const void* bytes, uint32_t count) {
    // The bytes may lie inside the buffer's own block (memmove), but not in
    // a part that growing would move.
    char* at = buffer_reserve(buffer, count);
    if (count > 0) memmove(at, bytes, count);
    buffer_commit(buffer, count);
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
    if (!buffer.lent) free(buffer.data);
    buffer = text_buffer{};
}

}  // namespace shelfd
