#include "request/route.h"

#include <cstdio>
#include <cstring>

#include "request/path_clean.h"
#include "request/request_record.h"
#include "server/config.h"
#include "server/error_state.h"

// Bytes of the "Location" line and of a joined index-file name.
constexpr size_t route_buffer_size = 10000;
// Index names tried in a directory, in this order.
static const char* const index_names[] = {"index.htm", "index.html"};

static char location_line[route_buffer_size];
static char index_name[route_buffer_size];
// The name of the data directory itself; writable, since trimming may write
// into whatever file_name points at.
static char data_dir_name[] = "./";

static route_decision decide(route_kind kind) {
    return route_decision{kind, 0, nullptr, nullptr, nullptr};
}

static route_decision decide_fail(int status, const char* title, const char* extra,
                                  const char* text) {
    return route_decision{ROUTE_FAIL, status, title, extra, text};
}

int stat_target(const char* name, struct stat* record) {
    if (my_err_str != nullptr) {
        record->st_size = static_cast<off_t>(strlen(my_err_str));
        return 0;
    }
    // Looked up through a bounded copy; a longer name is not found.
    char copy[stat_name_max + 1];
    size_t len = strnlen(name, stat_name_max + 1);
    if (len > stat_name_max) return -1;
    memcpy(copy, name, len + 1);
    return stat(copy, record) == 0 ? 0 : -1;
}

route_decision check_request_path() {
    if (req.url_path[0] != '/') return decide_fail(400, "Bad Request", "", "Bad filename.");
    char* name = req.url_path + 1;
    clean_path(name);
    req.file_name = name[0] == '\0' ? data_dir_name : name;
    if (is_illegal_name(req.file_name))
        return decide_fail(400, "Bad Request", "", "Illegal filename.");
    return decide(ROUTE_CONTINUE);
}

bool login_password_matches(const char* given) {
    size_t given_len = strlen(given);
    size_t expected_len = strlen(password);
    if (given_len != expected_len) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < given_len; i++)
        difference |= static_cast<unsigned char>(given[i] ^ password[i]);
    // Keep the compiler from turning the loop into an early-exit comparison.
    __asm__ volatile("" : "+r"(difference));
    return difference == 0;
}

// Bytes that may stand as themselves in the path part of a URL sent back to
// the client (RFC 3986 section 3.3, less what would end or change the path).
static bool path_byte_is_safe(unsigned char c) {
    if (c < 0x21 || c >= 0x7F) return false;
    return strchr("\"#%<>?", c) == nullptr;
}

void format_location_line(const char* path, const char* query, char* out, size_t size) {
    static const char hex_digits[] = "0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < size) out[n++] = c;
    };
    for (const char* p = "Location: "; *p; p++) put(*p);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; p++) {
        if (path_byte_is_safe(*p)) {
            put(static_cast<char>(*p));
        } else {
            put('%');
            put(hex_digits[*p >> 4]);
            put(hex_digits[*p & 15]);
        }
    }
    put('/');
    if (query[0] != '\0') {
        // The query goes back as it was received. It cannot hold CR, LF,
        // blanks or NUL (the request line was split at them), but it can hold
        // other control bytes, which have no place in a header line: those
        // are percent-encoded.
        put('?');
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(query); *p; p++) {
            if (*p >= 0x20 && *p != 0x7F) {
                put(static_cast<char>(*p));
            } else {
                put('%');
                put(hex_digits[*p >> 4]);
                put(hex_digits[*p & 15]);
            }
        }
    }
    out[n] = '\0';
}

// Trims the name from the right at each "/" (never its first byte) until a
// shorter name exists; sets trailing_path to what was cut off.
static bool find_by_trimming(char* name) {
    for (size_t i = strlen(name); i-- > 1;) {
        if (name[i] != '/') continue;
        name[i] = '\0';
        if (stat_target(name, &sb) == 0) {
            req.trailing_path = name + i + 1;
            return true;
        }
        name[i] = '/';
    }
    req.trailing_path = nullptr;
    return false;
}

static route_decision route_directory(char* name, size_t len) {
    if (req.trailing_path != nullptr) {
        // A directory reached by trimming: the full name asked for something
        // inside it that does not exist. Readers ask for optional files and
        // cope with a 404, while a silent close looks like a network fault.
        return decide_fail(404, "Not Found", "", "File not found.");
    }
    if (len == 0 || name[len - 1] != '/') {
        format_location_line(req.url_path, req.query, location_line, sizeof location_line);
        return decide_fail(302, "Found", location_line, "Directories must end with a slash.");
    }
    for (const char* index : index_names) {
        int n = snprintf(index_name, sizeof index_name, "%s%s", name, index);
        if (n < 0 || static_cast<size_t>(n) >= sizeof index_name) continue;  // cannot exist
        if (stat_target(index_name, &sb) == 0) {
            req.file_name = index_name;
            return decide(ROUTE_SERVE_FILE);
        }
    }
    return decide(ROUTE_NO_ANSWER);
}

route_decision route_target(int open_range) {
    char* name = req.file_name;

    // The login route needs no access prefix and is tried first.
    char* mark = strstr(name, login_mark);
    if (mark != nullptr) {
        if (login_password_matches(mark + strlen(login_mark)))
            return route_decision{ROUTE_SERVE_TEXT, 0, nullptr, nullptr, path_insert};
        set_startup_error("SDK AP DEVELOPER ERROR 2003");
        return route_decision{ROUTE_SERVE_TEXT, 0, nullptr, nullptr, my_err_str};
    }

    char* prefix = strstr(name, path_insert);
    if (prefix == nullptr) return decide(ROUTE_DROP);
    // The one byte after the prefix (normally "/") is skipped unexamined; a
    // name that ends right after the prefix leaves the empty name, which is
    // not found, like "/P/".
    char* after = prefix + path_insert_digits;
    name = *after != '\0' ? after + 1 : after;
    req.file_name = name;
    if (is_illegal_name(name) || climbs_above_start(name))
        return decide_fail(400, "Bad Request", "", "Illegal filename.");

    if (stat_target(name, &sb) != 0 && !find_by_trimming(name))
        return decide_fail(404, "Not Found", "", "File not found.");

    size_t len = strlen(name);
    if (S_ISDIR(sb.st_mode)) {
        route_decision directory = route_directory(name, len);
        if (directory.kind != ROUTE_SERVE_FILE) return directory;
    } else if (my_err_str == nullptr) {
        while (len > 0 && name[len - 1] == '/') name[--len] = '\0';
    }

    if (open_range) req.range_length = static_cast<int64_t>(sb.st_size) - req.range_start;
    return decide(ROUTE_SERVE_FILE);
}
