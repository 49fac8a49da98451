#include "request/connection.h"

namespace shelfd {

connection::~connection() {
    buffer_free(request.head);
    buffer_free(request.tag_lists);
}

char* take_line(request_record& request) {
    text_buffer& text = request.head;
    uint32_t start = request.line_pos;
    for (uint32_t i = start; i < text.length; i++) {
        char c = text.data[i];
        if (c != '\r' && c != '\n') continue;
        text.data[i] = '\0';
        request.line_pos = i + 1;
        if (c == '\r' && i + 1 < text.length && text.data[i + 1] == '\n') {
            text.data[i + 1] = '\0';
            request.line_pos = i + 2;
        }
        return text.data + start;
    }
    if (request.line_pos < text.length) request.line_pos = text.length;
    return nullptr;
}

}  // namespace shelfd
