#include "request/route.h"

#include <cerrno>
#include <cstring>

#include "core/error_state.h"
#include "core/hex.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "request/catalog_route.h"
#include "request/path_clean.h"

namespace shelfd {

// Index names tried in a directory, in this order.
static const char* const index_names[] = {"index.htm", "index.html"};
// The name of the data directory itself; writable, since trimming may write
// into whatever file_name points at.
static char data_dir_name[] = "./";

static route_decision decide(route_kind kind) {
    route_decision decision;
    decision.kind = kind;
    return decision;
}

static route_decision decide_fail(int status, const char* text, const char* extra_header = "") {
    route_decision decision;
    decision.kind = route_kind::fail;
    decision.status = status;
    decision.extra_header = extra_header;
    decision.text = text;
    return decision;
}

static route_decision decide_text(const char* text) {
    route_decision decision;
    decision.kind = route_kind::text;
    decision.text = text;
    return decision;
}

bool stat_target(const char* name, struct stat& record) {
    if (strnlen(name, stat_name_max + 1) > stat_name_max) return false;
    return stat(name, &record) == 0;
}

route_decision check_request_path(request_record& request) {
    if (request.url_path[0] != '/') return decide_fail(400, "Bad filename.");
    char* name = request.url_path + 1;
    clean_path(name);
    request.file_name = name[0] == '\0' ? data_dir_name : name;
    if (is_illegal_name(request.file_name)) return decide_fail(400, "Illegal filename.");
    return decide(route_kind::next);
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

// The query goes back as it was received. It cannot hold CR, LF, blanks or
// NUL (the request line was split at them), but it can hold other control
// bytes, which have no place in a header line.
static bool query_byte_is_safe(unsigned char c) {
    return c >= 0x20 && c != 0x7F;
}

// Appends text, percent-encoding every byte that keep refuses.
static void put_percent_encoded(line_builder& line, const char* text, bool (*keep)(unsigned char)) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (keep(*p)) {
            line_put_bytes(&line, reinterpret_cast<const char*>(p), 1);
        } else {
            char encoded[3] = {'%'};
            put_hex_byte(*p, encoded + 1);
            line_put_bytes(&line, encoded, sizeof encoded);
        }
    }
}

bool format_location_line(const char* path, const char* query, char* out, size_t size) {
    line_builder line = line_start(out, size);
    line_put(&line, "Location: ");
    put_percent_encoded(line, path, path_byte_is_safe);
    line_put(&line, "/");
    if (query[0] != '\0') {
        line_put(&line, "?");
        put_percent_encoded(line, query, query_byte_is_safe);
    }
    // The header block adds CR LF and keeps a NUL in the same area.
    constexpr size_t line_end_room = 3;
    return !line.cut && line.length + line_end_room <= header_line_size;
}

// Trims the name from the right at each "/" (never its first byte) until a
// shorter name exists; sets trailing_path to what was cut off.
static bool find_by_trimming(connection& conn, char* name) {
    for (size_t i = strlen(name); i-- > 1;) {
        if (name[i] != '/') continue;
        name[i] = '\0';
        if (stat_target(name, conn.target_stat)) {
            conn.request.trailing_path = name + i + 1;
            return true;
        }
        name[i] = '/';
    }
    conn.request.trailing_path = nullptr;
    return false;
}

// Opens the regular file name that the lookup found: answer_file with the
// file, or 403 when it cannot be opened (or was replaced by no regular file).
static route_decision open_target_file(connection& conn, const char* name) {
    route_decision decision = decide(route_kind::file);
    if (!open_regular_file(name, decision.file)) return decide_fail(403, "File is protected.");
    conn.target_stat = decision.file.status;
    return decision;
}

static route_decision route_directory(connection& conn, char* name, size_t len) {
    request_record& request = conn.request;
    if (request.trailing_path != nullptr) {
        // A directory reached by trimming: the full name asked for something
        // inside it that does not exist. Readers ask for optional files and
        // cope with a 404, while a silent close looks like a network fault.
        return decide_fail(404, "File not found.");
    }
    if (len == 0 || name[len - 1] != '/') {
        // A redirect without its whole Location would send the client
        // astray (a cut line, or none at all): refuse the request instead.
        if (!format_location_line(request.url_path, request.query, conn.location_line,
                                  sizeof conn.location_line))
            return decide_fail(400, "Path too long to redirect.");
        return decide_fail(302, "Directories must end with a slash.", conn.location_line);
    }
    // The catalog's query stands before the index files: the folder's feed
    // is asked for, not its page.
    if (asks_catalog_document(request.query)) return decide(route_kind::catalog);
    for (const char* index : index_names) {
        size_t index_len = strlen(index);
        if (len + index_len >= sizeof conn.index_name) continue;  // cannot exist
        memcpy(conn.index_name, name, len);
        memcpy(conn.index_name + len, index, index_len + 1);
        // An index that is no regular file (a directory, a named pipe)
        // counts as absent; one that is but cannot be opened is refused.
        if (stat_target(conn.index_name, conn.target_stat) && S_ISREG(conn.target_stat.st_mode)) {
            request.file_name = conn.index_name;
            return open_target_file(conn, conn.index_name);
        }
    }
    return decide(route_kind::no_answer);
}

// The name below the data directory: the file to send (opened), a
// directory's redirect or index file, or why there is none. The full name is
// opened at once: the common request names a file that exists, and its
// descriptor is what gets sent. Only a name that cannot be opened is looked
// up, trimming it from the right.
static route_decision route_name(connection& conn, char* name) {
    route_decision opened = decide(route_kind::file);
    bool short_enough = strnlen(name, stat_name_max + 1) <= stat_name_max;
    if (short_enough && open_file(name, opened.file)) {
        conn.target_stat = opened.file.status;
    } else {
        // A name that does not exist, or runs on past a file, would fail a
        // stat the same way: trimming comes next at once. Any other failure
        // (no permission, a socket) is looked up to say which.
        bool absent = short_enough && (errno == ENOENT || errno == ENOTDIR);
        if ((absent || !stat_target(name, conn.target_stat)) && !find_by_trimming(conn, name))
            return decide_fail(404, "File not found.");
    }

    size_t len = strlen(name);
    if (S_ISDIR(conn.target_stat.st_mode)) return route_directory(conn, name, len);
    // A named pipe, a socket or a device is never sent.
    if (!S_ISREG(conn.target_stat.st_mode)) return decide_fail(403, "File is protected.");
    if (asks_comic_page(conn.request.query)) {
        route_decision page = decide(route_kind::comic_page);
        if (opened.file.fd.valid()) {
            page.file = static_cast<opened_file&&>(opened.file);
            return page;
        }
        while (len > 0 && name[len - 1] == '/') name[--len] = '\0';
        if (!open_regular_file(name, page.file)) return decide_fail(403, "File is protected.");
        conn.target_stat = page.file.status;
        return page;
    }
    if (opened.file.fd.valid()) return opened;
    while (len > 0 && name[len - 1] == '/') name[--len] = '\0';
    return open_target_file(conn, name);
}

route_decision route_target(connection& conn) {
    request_record& request = conn.request;
    char* name = request.file_name;

    // The login route needs no access prefix and is tried first.
    char* mark = strstr(name, login_mark);
    if (mark != nullptr) {
        request.gate_passed = true;
        if (request.method == http_method::options) return decide(route_kind::preflight);
        bool matches = login_password_matches(mark + strlen(login_mark));
        return decide_text(matches ? access_prefix : login_refused_text);
    }

    char* prefix = strstr(name, access_prefix);
    if (prefix == nullptr) return decide(route_kind::drop);
    request.gate_passed = true;
    // A preflight asks only whether the real request may come; it names no
    // file to look up.
    if (request.method == http_method::options) return decide(route_kind::preflight);
    // The one byte after the prefix (normally "/") is skipped unexamined; a
    // name that ends right after the prefix leaves the empty name, which is
    // not found, like "/P/".
    char* after = prefix + access_prefix_digits;
    name = *after != '\0' ? after + 1 : after;
    request.file_name = name;
    if (is_illegal_name(name) || climbs_above_start(name)) return decide_fail(400, "Illegal filename.");

    // In the error state the file system is not consulted: the error text
    // stands in for whatever file was asked for.
    if (error_text() != nullptr) return decide(route_kind::error_text);
    // The top folder's feed: its name is empty, which names no file.
    if (name[0] == '\0' && asks_catalog_document(request.query)) return decide(route_kind::catalog);
    return route_name(conn, name);
}

}  // namespace shelfd
