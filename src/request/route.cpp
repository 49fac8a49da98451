#include "request/route.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error_state.h"
#include "core/hex.h"
#include "core/line_builder.h"
#include "platform/platform.h"
#include "request/catalog_route.h"
#include "request/path_clean.h"

namespace shelfd {

// Index names tried in a directory, in this order.
static const char* const index_names[] = {"index.htm", "index.html"};
// The name of the data directory itself; writable, since trimming may write
// into whatever the decision's name points at.
static char data_dir_name[] = "./";

// Refuses the request with an error page.
static void refuse(route_decision& decision, int status, const char* text, const char* extra_header = "") {
    decision.kind = route_kind::fail;
    decision.status = status;
    decision.text = text;
    decision.extra_header = extra_header;
}

bool stat_target(int dir_fd, const char* name, struct stat& record) {
    if (strnlen(name, stat_name_max + 1) > stat_name_max) return false;
    return platform::stat_below(dir_fd, name, &record) == 0;
}

bool login_password_matches(const char* given, const char* password) {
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
// shorter name exists; sets the decision's trailing_path to what was cut off
// and its stat to what was found.
static bool find_by_trimming(int dir_fd, char* name, route_decision& decision) {
    for (size_t i = strlen(name); i-- > 1;) {
        if (name[i] != '/') continue;
        name[i] = '\0';
        if (stat_target(dir_fd, name, decision.file.status)) {
            decision.trailing_path = name + i + 1;
            return true;
        }
        name[i] = '/';
    }
    decision.trailing_path = nullptr;
    return false;
}

// What the lookup of a name came to.
enum class lookup_result {
    opened,  // the name itself opened: the descriptor is at hand
    found,   // the name, or a shorter one, exists but was not opened
    absent,  // neither the name nor any shorter one exists
};

// Looks the name up and leaves the stat of what it found in the decision.
// The full name is opened at once: the common request names a file that
// exists, and its descriptor is what gets sent. Only a name that cannot be
// opened is looked up, trimming it from the right when nothing is there.
static lookup_result look_up_target(int dir_fd, char* name, opened_file& opened, route_decision& decision) {
    bool short_enough = strnlen(name, stat_name_max + 1) <= stat_name_max;
    if (short_enough && open_file(dir_fd, name, opened)) {
        decision.file.status = opened.status;
        return lookup_result::opened;
    }
    // A name that does not exist, or runs on past a file, would fail a stat
    // the same way: trimming comes next at once. Any other failure (no
    // permission, a socket) is looked up to say which.
    bool surely_absent = short_enough && (errno == ENOENT || errno == ENOTDIR);
    if (!surely_absent && stat_target(dir_fd, name, decision.file.status)) return lookup_result::found;
    if (find_by_trimming(dir_fd, name, decision)) return lookup_result::found;
    return lookup_result::absent;
}

// Opens the regular file name that the lookup found: the file to send, or
// 403 when it cannot be opened (or was replaced by no regular file).
static void open_target_file(int dir_fd, const char* name, route_decision& decision) {
    opened_file opened;
    if (!open_regular_file(dir_fd, name, opened)) return refuse(decision, 403, "File is protected.");
    decision.kind = route_kind::file;
    decision.file = std::move(opened);
}

// A directory the lookup found as name (len bytes): 404 when it was reached
// by trimming, a redirect to the name with its slash, else its first index
// file, or no answer.
static void route_directory(int dir_fd, const request_record& request, const char* name, size_t len,
                            bool catalog, route_decision& decision) {
    if (decision.trailing_path != nullptr) {
        // A directory reached by trimming: the full name asked for something
        // inside it that does not exist. Readers ask for optional files and
        // cope with a 404, while a silent close looks like a network fault.
        return refuse(decision, 404, "File not found.");
    }
    if (len == 0 || name[len - 1] != '/') {
        // A redirect without its whole Location would send the client
        // astray (a cut line, or none at all): refuse the request instead.
        if (!format_location_line(request.url_path, request.query, decision.location_line,
                                  sizeof decision.location_line))
            return refuse(decision, 400, "Path too long to redirect.");
        return refuse(decision, 302, "Directories must end with a slash.", decision.location_line);
    }
    // The catalog's query stands before the index files: the folder's feed
    // is asked for, not its page.
    if (catalog && asks_catalog_document(request.query)) {
        decision.kind = route_kind::catalog;
        return;
    }
    for (const char* index : index_names) {
        size_t index_len = strlen(index);
        if (len + index_len >= sizeof decision.index_name) continue;  // cannot exist
        memcpy(decision.index_name, name, len);
        memcpy(decision.index_name + len, index, index_len + 1);
        // An index that is no regular file (a directory, a named pipe)
        // counts as absent; one that is but cannot be opened is refused.
        if (stat_target(dir_fd, decision.index_name, decision.file.status) &&
            S_ISREG(decision.file.status.st_mode)) {
            decision.name = decision.index_name;
            return open_target_file(dir_fd, decision.index_name, decision);
        }
    }
    decision.kind = route_kind::no_answer;
}

// The name below the data directory: the file to send (opened), a
// directory's redirect or index file, or why there is none.
static void route_name(int dir_fd, const request_record& request, char* name, bool catalog,
                       route_decision& decision) {
    opened_file opened;
    lookup_result found = look_up_target(dir_fd, name, opened, decision);
    if (found == lookup_result::absent) return refuse(decision, 404, "File not found.");
    const struct stat& status = decision.file.status;
    size_t len = strlen(name);
    if (S_ISDIR(status.st_mode)) return route_directory(dir_fd, request, name, len, catalog, decision);
    // A named pipe, a socket or a device is never sent.
    if (!S_ISREG(status.st_mode)) return refuse(decision, 403, "File is protected.");
    if (catalog && asks_comic_page(request.query)) {
        // The file is a comic whose page is asked for: answer_comic_page.
        if (found != lookup_result::opened) {
            while (len > 0 && name[len - 1] == '/') name[--len] = '\0';
            if (!open_regular_file(dir_fd, name, opened)) return refuse(decision, 403, "File is protected.");
        }
        decision.kind = route_kind::comic_page;
        decision.file = std::move(opened);
        return;
    }
    if (found == lookup_result::opened) {
        decision.kind = route_kind::file;
        decision.file = std::move(opened);
        return;
    }
    while (len > 0 && name[len - 1] == '/') name[--len] = '\0';
    open_target_file(dir_fd, name, decision);
}

// The path checks: the leading "/", cleaning of url_path in place and the
// illegal-name test. Sets the decision's name; false when they refused.
static bool check_request_path(request_record& request, route_decision& decision) {
    if (request.url_path[0] != '/') {
        refuse(decision, 400, "Bad filename.");
        return false;
    }
    char* name = request.url_path + 1;
    clean_path(name);
    decision.name = name[0] == '\0' ? data_dir_name : name;
    if (is_illegal_name(decision.name)) {
        refuse(decision, 400, "Illegal filename.");
        return false;
    }
    return true;
}

// The login route: the access prefix for the right password, the refused
// login's text for any other (a preflight is answered as such).
static void route_login(const request_record& request, const char* given, const server_config& config,
                        route_decision& decision) {
    decision.gate_passed = true;
    if (request.method == http_method::options) {
        decision.kind = route_kind::preflight;
        return;
    }
    decision.kind = route_kind::text;
    decision.text = login_password_matches(given, config.password) ? config.access_prefix : login_refused_text;
}

void route_request(request_record& request, const server_config& config, route_decision& decision) {
    if (!check_request_path(request, decision)) return;

    // The login route needs no access prefix and is tried first.
    if (char* mark = strstr(decision.name, login_mark))
        return route_login(request, mark + strlen(login_mark), config, decision);

    char* prefix = strstr(decision.name, config.access_prefix);
    if (prefix == nullptr) {
        decision.kind = route_kind::drop;
        return;
    }
    decision.gate_passed = true;
    // A preflight asks only whether the real request may come; it names no
    // file to look up.
    if (request.method == http_method::options) {
        decision.kind = route_kind::preflight;
        return;
    }
    // The one byte after the prefix (normally "/") is skipped unexamined; a
    // name that ends right after the prefix leaves the empty name, which is
    // not found, like "/P/".
    char* after = prefix + access_prefix_digits;
    decision.name = *after != '\0' ? after + 1 : after;
    if (is_illegal_name(decision.name) || climbs_above_start(decision.name))
        return refuse(decision, 400, "Illegal filename.");

    // In the error state the file system is not consulted: the error text
    // stands in for whatever file was asked for.
    if (error_text() != nullptr) {
        decision.kind = route_kind::error_text;
        return;
    }
    // The top folder's feed: its name is empty, which names no file.
    if (config.catalog && decision.name[0] == '\0' && asks_catalog_document(request.query)) {
        decision.kind = route_kind::catalog;
        return;
    }
    route_name(config.data_dir_fd, request, decision.name, config.catalog, decision);
}

}  // namespace shelfd
