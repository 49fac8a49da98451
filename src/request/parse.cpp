#include "request/parse.h"

#include <cstring>
#include <strings.h>

#include "core/hex.h"
#include "request/range.h"

namespace shelfd {

// Bytes that separate the words of the request line.
constexpr const char* request_line_separators = " \t\n\r";
// Blanks skipped before a header value.
constexpr const char* header_blanks = " \t";

// Several If-None-Match lines are one comma-separated list (RFC 9110
// section 5.3): the first value is used in place, later ones are joined to
// it in the record's own buffer.
static void add_tag_list(request_record& request, const char* value) {
    if (request.if_none_match == nullptr) {
        request.if_none_match = value;
        return;
    }
    text_buffer& joined = request.tag_lists;
    if (joined.length == 0) buffer_append_text(joined, request.if_none_match);
    buffer_append_text(joined, ", ");
    buffer_append_text(joined, value);
    request.if_none_match = joined.data;
}

void url_decode(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0';) {
        if (in[0] == '%') {
            int high = hex_value(in[1]);
            int low = high >= 0 ? hex_value(in[2]) : -1;
            if (low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                in += 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// A header line starts with name (colon included), ignoring case: returns the
// value after the name and its leading blanks, else null.
static char* header_value(char* line, const char* name) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0) return nullptr;
    char* value = line + n;
    return value + strspn(value, header_blanks);
}

// Splits the request line into method word and target. False when the line
// lacks the separator after either word.
static bool split_request_line(request_record& request, char* line, char** method_word) {
    size_t method_len = strcspn(line, request_line_separators);
    if (line[method_len] == '\0') return false;
    line[method_len] = '\0';
    *method_word = line;

    char* target = line + method_len + 1;
    target += strspn(target, request_line_separators);
    size_t target_len = strcspn(target, request_line_separators);
    if (target[target_len] == '\0') return false;
    target[target_len] = '\0';
    // The protocol word only says whether the connection may be kept.
    char* protocol = target + target_len + 1;
    protocol += strspn(protocol, request_line_separators);
    protocol[strcspn(protocol, request_line_separators)] = '\0';
    if (strcmp(protocol, "HTTP/1.1") == 0)
        request.version = http_version::v1_1;
    else if (strcmp(protocol, "HTTP/1.0") == 0)
        request.version = http_version::v1_0;

    char* question = strchr(target, '?');
    if (question != nullptr) {
        *question = '\0';
        request.query = question + 1;
    } else {
        request.query = "";
    }
    request.url_path = target;
    return true;
}

// Cuts the blanks off the end of a header value, in place (RFC 9110 section
// 5.5: they are not part of it).
static void trim_trailing_blanks(char* value) {
    size_t length = strlen(value);
    while (length > 0 && strchr(header_blanks, value[length - 1]) != nullptr) value[--length] = '\0';
}

// Notes the tokens of a Connection value ("close", "keep-alive"; others,
// such as header names, are nothing to this server).
static void read_connection_tokens(request_record& request, const char* value) {
    while (*value != '\0') {
        value += strspn(value, " \t,");
        size_t length = strcspn(value, " \t,");
        if (length == 5 && strncasecmp(value, "close", 5) == 0) request.connection_close = true;
        if (length == 10 && strncasecmp(value, "keep-alive", 10) == 0) request.connection_keep_alive = true;
        value += length;
    }
}

bool request_allows_next(const request_record& request) {
    if (request.has_body || request.connection_close) return false;
    return request.version == http_version::v1_1 ||
           (request.version == http_version::v1_0 && request.connection_keep_alive);
}

static http_method method_of(const char* word, const server_config& config) {
    if (strcasecmp(word, "GET") == 0) return http_method::get;
    if (strcasecmp(word, "HEAD") == 0) return http_method::head;
    if (strcasecmp(word, "POST") == 0) return http_method::post;
    // Without cross-origin reading nobody sends a preflight that needs an
    // answer, and OPTIONS stays unknown (501).
    if (config.allowed_origins.mode != cross_origin_mode::off && strcasecmp(word, "OPTIONS") == 0)
        return http_method::options;
    return http_method::none;
}

parse_outcome parse_request_head(request_record& request, const server_config& config) {
    char* line = take_line(request);
    char* method_word = nullptr;
    if (line == nullptr || !split_request_line(request, line, &method_word))
        return parse_outcome::bad_request;
    request.method = method_of(method_word, config);
    request.range.start = 0;
    request.range.length = -1;
    request.range.open = false;
    request.range.suffix = 0;

    while ((line = take_line(request)) != nullptr && line[0] != '\0') {
        char* value;
        if ((value = header_value(line, "Host:")) != nullptr) {
            // A host that names a path or starts with a dot is refused at once.
            if (strchr(value, '/') != nullptr || value[0] == '.') return parse_outcome::bad_request;
        } else if ((value = header_value(line, "User-Agent:")) != nullptr) {
            request.user_agent = value;
        } else if ((value = header_value(line, "Accept:")) != nullptr) {
            if (request.accept == nullptr) request.accept = value;
        } else if ((value = header_value(line, "Range:")) != nullptr) {
            parse_range_value(value, request.range);
        } else if ((value = header_value(line, "If-None-Match:")) != nullptr) {
            add_tag_list(request, value);
        } else if ((value = header_value(line, "If-Modified-Since:")) != nullptr) {
            request.if_modified_since = value;
        } else if ((value = header_value(line, "If-Range:")) != nullptr) {
            request.if_range = value;
        } else if ((value = header_value(line, "Accept-Encoding:")) != nullptr) {
            read_accept_encoding(value, request.accept_encoding);
        } else if ((value = header_value(line, "Origin:")) != nullptr) {
            trim_trailing_blanks(value);
            request.origin = value;
        } else if ((value = header_value(line, "Connection:")) != nullptr) {
            read_connection_tokens(request, value);
        } else if ((value = header_value(line, "Content-Length:")) != nullptr) {
            trim_trailing_blanks(value);
            if (strspn(value, "0") != strlen(value) || value[0] == '\0') request.has_body = true;
        } else if (header_value(line, "Transfer-Encoding:") != nullptr) {
            request.has_body = true;
        } else if ((value = header_value(line, "Access-Control-Request-Private-Network:")) != nullptr) {
            trim_trailing_blanks(value);
            request.asks_private_network = strcasecmp(value, "true") == 0;
        }
    }

    // A refused host is answered 400 before an unknown method is 501.
    if (request.method == http_method::none) return parse_outcome::bad_method;
    url_decode(request.url_path);
    return parse_outcome::ok;
}

}  // namespace shelfd
