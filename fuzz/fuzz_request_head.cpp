// A request head as a client sends it, through the whole intake of a child:
// appended to the head of a fresh connection record piece by piece with the
// search for the end of the head after each piece, parsed, its path checked
// and routed against a small data directory. Each input runs twice: in
// normal operation and in the error state.
//
// Invariants:
// - the head holds exactly the bytes appended, NUL-terminated;
// - head_scan_complete agrees with a search of the whole NUL-terminated text;
// - parse_request_head agrees with a line-by-line reading of the head done
//   here (outcome, method, decoded path, query, user agent, range fields,
//   the conditional headers);
// - the path checks clean as the literal rules do and refuse exactly the
//   illegal names;
// - every name looked up or opened is looked up relative to the data
//   directory's descriptor, and it and the name of a file to serve stay
//   below the data directory (told by path arithmetic of the standard
//   library); in the error state nothing is looked up and the error text is
//   served;
// - a redirect's Location line holds no control bytes (no header injection);
// - an open range runs to the end of the served file; a suffix range is
//   the file's last bytes, never more than the file.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/error_state.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "reference_clean.h"
#include "request/connection.h"
#include "request/parse.h"
#include "request/path_clean.h"
#include "request/read_head.h"
#include "request/route.h"
#include "response/file_answer.h"

using namespace shelfd;
using fuzz_support::stays_inside;

namespace {

constexpr const char* fuzz_prefix = "0123456789ABCDEF";
constexpr const char* fuzz_password = "s3cret";
constexpr const char* chdir_error_text = "ERROR:4002: chdir";
constexpr const char* wrong_login_text = "ERROR:SDK AP DEVELOPER ERROR 2003";
// Paths up to this length are compared with the literal cleaning rules.
constexpr size_t reference_clean_max = 512;

// Set while the code under test runs; the stat hook checks what it is given.
bool watching_stat = false;
bool error_state_run = false;
int stat_calls = 0;
// The data directory, as start-up opens it; every lookup is relative to it.
int data_dir_fd = -1;

// A name that may reach the file system: never from the root, never above
// the data directory.
void check_name_inside(const char* name) {
    FUZZ_CHECK(name[0] != '/');
    FUZZ_CHECK(strcmp(name, "..") != 0);
    FUZZ_CHECK(strncmp(name, "../", 3) != 0);
    if (!stays_inside(name)) {
        fprintf(stderr, "\"%s\" leaves the data directory\n", name);
        FUZZ_CHECK(stays_inside(name));
    }
}

void check_name_for_stat(int dir_fd, const char* name) {
    stat_calls++;
    // In the error state the file system is never consulted.
    FUZZ_CHECK(!error_state_run);
    // Never against the working directory: always below the data directory.
    FUZZ_CHECK(dir_fd == data_dir_fd);
    check_name_inside(name);
}

}  // namespace

// The fuzz target is linked with --wrap for the stat and open calls, with
// and without a directory, so the lookups and opens of routing come here
// first.
extern "C" int __real_stat64(const char* name, struct stat64* record);
extern "C" int __real_stat(const char* name, struct stat* record);
extern "C" int __real_fstatat64(int dir_fd, const char* name, struct stat64* record, int flags);
extern "C" int __real_fstatat(int dir_fd, const char* name, struct stat* record, int flags);
extern "C" int __wrap_stat64(const char* name, struct stat64* record) {
    if (watching_stat) check_name_for_stat(AT_FDCWD, name);
    return __real_stat64(name, record);
}
extern "C" int __wrap_stat(const char* name, struct stat* record) {
    if (watching_stat) check_name_for_stat(AT_FDCWD, name);
    return __real_stat(name, record);
}
extern "C" int __wrap_fstatat64(int dir_fd, const char* name, struct stat64* record, int flags) {
    if (watching_stat) check_name_for_stat(dir_fd, name);
    return __real_fstatat64(dir_fd, name, record, flags);
}
extern "C" int __wrap_fstatat(int dir_fd, const char* name, struct stat* record, int flags) {
    if (watching_stat) check_name_for_stat(dir_fd, name);
    return __real_fstatat(dir_fd, name, record, flags);
}
// Routing opens without O_CREAT, so no mode follows the flags.
extern "C" int __real_open64(const char* name, int flags, ...);
extern "C" int __real_open(const char* name, int flags, ...);
extern "C" int __real_openat64(int dir_fd, const char* name, int flags, ...);
extern "C" int __real_openat(int dir_fd, const char* name, int flags, ...);
extern "C" int __wrap_open64(const char* name, int flags, ...) {
    if (watching_stat) check_name_for_stat(AT_FDCWD, name);
    return __real_open64(name, flags, 0);
}
extern "C" int __wrap_open(const char* name, int flags, ...) {
    if (watching_stat) check_name_for_stat(AT_FDCWD, name);
    return __real_open(name, flags, 0);
}
extern "C" int __wrap_openat64(int dir_fd, const char* name, int flags, ...) {
    if (watching_stat) check_name_for_stat(dir_fd, name);
    return __real_openat64(dir_fd, name, flags, 0);
}
extern "C" int __wrap_openat(int dir_fd, const char* name, int flags, ...) {
    if (watching_stat) check_name_for_stat(dir_fd, name);
    return __real_openat(dir_fd, name, flags, 0);
}

namespace {

// ---- The head read the slow way ----------------------------------------

struct expected_head {
    parse_outcome outcome = parse_outcome::bad_request;
    http_method method = http_method::none;
    std::string url_path;  // decoded, up to its first NUL
    std::string query;
    std::string user_agent;
    bool has_range = false;
    int64_t range_start = 0;
    int64_t range_length = -1;
    bool open_range = false;
    int64_t range_suffix = 0;
    // The last value of each conditional header; absent: no such header.
    bool has_if_none_match = false, has_if_modified_since = false, has_if_range = false;
    std::string if_none_match, if_modified_since, if_range;
};

// Lines as take_line cuts them (CR LF, LF or CR end a line; an unterminated
// rest is dropped), each read as a C text (up to its first NUL).
std::vector<std::string> head_lines(const std::string& raw) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t end = raw.find_first_of("\r\n", pos);
        if (end == std::string::npos) break;
        std::string line = raw.substr(pos, end - pos);
        lines.push_back(line.substr(0, line.find('\0')));
        pos = raw[end] == '\r' && end + 1 < raw.size() && raw[end + 1] == '\n' ? end + 2 : end + 1;
    }
    return lines;
}

int64_t digit_run(const std::string& s, size_t* pos) {
    unsigned __int128 value = 0;
    while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(s[*pos] - '0');
        if (value > INT64_MAX) value = INT64_MAX;  // saturates
        ++*pos;
    }
    return static_cast<int64_t>(value);
}

bool has_name(const std::string& line, const char* name, std::string* value) {
    size_t n = strlen(name);
    if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return false;
    size_t start = line.find_first_not_of(" \t", n);
    *value = start == std::string::npos ? "" : line.substr(start);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out.substr(0, out.find('\0'));
}

expected_head read_head_slowly(const std::string& raw) {
    expected_head e;
    std::vector<std::string> lines = head_lines(raw);
    if (lines.empty()) return e;

    const char* separators = " \t\n\r";
    const std::string& first = lines[0];
    size_t method_end = first.find_first_of(separators);
    if (method_end == std::string::npos) return e;
    std::string method = first.substr(0, method_end);
    size_t target_start = first.find_first_not_of(separators, method_end + 1);
    if (target_start == std::string::npos) return e;  // no target and no separator after it
    size_t target_end = first.find_first_of(separators, target_start);
    if (target_end == std::string::npos) return e;
    std::string target = first.substr(target_start, target_end - target_start);
    size_t question = target.find('?');
    if (question != std::string::npos) {
        e.query = target.substr(question + 1);
        target.erase(question);
    }

    for (size_t i = 1; i < lines.size() && !lines[i].empty(); i++) {
        std::string value;
        if (has_name(lines[i], "Host:", &value)) {
            if (value.find('/') != std::string::npos || (!value.empty() && value[0] == '.'))
                return e;
        } else if (has_name(lines[i], "User-Agent:", &value)) {
            e.user_agent = value;
        } else if (has_name(lines[i], "If-None-Match:", &value)) {
            // Several lines are one list.
            e.if_none_match = e.has_if_none_match ? e.if_none_match + ", " + value : value;
            e.has_if_none_match = true;
        } else if (has_name(lines[i], "If-Modified-Since:", &value)) {
            e.has_if_modified_since = true;
            e.if_modified_since = value;
        } else if (has_name(lines[i], "If-Range:", &value)) {
            e.has_if_range = true;
            e.if_range = value;
        } else if (has_name(lines[i], "Range:", &value)) {
            e.has_range = true;
            // "bytes=-N", N >= 1: the last N bytes, placed by the answer.
            e.range_suffix = 0;
            if (value.size() >= 8 && strncasecmp(value.c_str(), "bytes=", 6) == 0 && value[6] == '-' &&
                value[7] >= '0' && value[7] <= '9') {
                size_t pos = 7;
                e.range_suffix = digit_run(value, &pos);
            }
            if (e.range_suffix > 0) {
                e.range_start = 0;
                e.range_length = -1;
                e.open_range = false;
                continue;
            }
            if (value.size() < 6) {
                e.range_start = 0;
                continue;
            }
            size_t pos = 6;
            e.range_start = digit_run(value, &pos);
            if (pos >= value.size() || value[pos] != '-') continue;
            size_t last_start = ++pos;
            int64_t last = digit_run(value, &pos);
            if (pos == last_start) {
                e.open_range = true;
                continue;
            }
            __int128 length = static_cast<__int128>(last) - e.range_start + 1;
            e.range_length = length > INT64_MAX ? INT64_MAX : static_cast<int64_t>(length);
        }
    }

    if (strcasecmp(method.c_str(), "GET") == 0)
        e.method = http_method::get;
    else if (strcasecmp(method.c_str(), "HEAD") == 0)
        e.method = http_method::head;
    else if (strcasecmp(method.c_str(), "POST") == 0)
        e.method = http_method::post;
    e.outcome = e.method == http_method::none ? parse_outcome::bad_method : parse_outcome::ok;
    e.url_path = decode(target);
    return e;
}

// ---- The data directory -------------------------------------------------

void make_data_dir() {
    using fuzz_support::make_dir;
    using test_support::write_file;
    const std::string& dir = fuzz_support::scratch_dir("fuzz_request_head");
    make_dir(dir + "/data");
    // Files outside the data directory that a path escaping it would reach.
    write_file(dir + "/secret.txt", "outside\n");
    std::string data = dir + "/data";
    write_file(data + "/book.epub", std::string(1000, 'b'));
    write_file(data + "/notes.txt", "notes\n");
    write_file(data + "/a b.txt", "blank\n");
    make_dir(data + "/dir");
    write_file(data + "/dir/index.htm", "<p>index</p>\n");
    write_file(data + "/dir/page.html", "<p>page</p>\n");
    make_dir(data + "/dir/sub");
    write_file(data + "/dir/sub/index.html", "<p>sub</p>\n");
    make_dir(data + "/empty");
    make_dir(data + "/_LOGIN_");
    data_dir_fd = open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (data_dir_fd < 0) fuzz_fail("open the data directory", __FILE__, __LINE__);
}

// The server's settings for the run: the fuzz password and prefix, and the
// data directory (made by LLVMFuzzerInitialize).
server_config& fuzz_config() {
    // Never destroyed, so never a leak.
    static server_config& config = *new server_config();
    return config;
}

// ---- One run --------------------------------------------------------------

uint32_t next_random(uint32_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

// Piece sizes as reads might deliver them: a whole read, single bytes, or
// anything in between; fixed for a given input.
size_t next_piece(uint32_t* state, size_t left) {
    static const size_t limits[] = {1, 2, 3, 7, 64, read_piece_size};
    size_t limit = limits[next_random(state) % (sizeof limits / sizeof limits[0])];
    size_t piece = 1 + next_random(state) % limit;
    return piece < left ? piece : left;
}

bool points_into(const char* p, const text_buffer& text) {
    return p >= text.data && p <= text.data + text.length;
}

void check_parse(parse_outcome outcome, const request_record& request, const expected_head& e) {
    FUZZ_CHECK(outcome == e.outcome);
    if (outcome == parse_outcome::bad_request) return;
    // The whole header loop ran: the range fields are settled.
    const byte_range& range = request.range;
    FUZZ_CHECK(range.present == e.has_range);
    FUZZ_CHECK(range.start == e.range_start);
    FUZZ_CHECK(range.length == e.range_length);
    FUZZ_CHECK(range.open == e.open_range);
    FUZZ_CHECK(range.suffix == e.range_suffix);
    FUZZ_CHECK(range.suffix >= 0);
    FUZZ_CHECK(range.start >= 0);
    if (!range.present) FUZZ_CHECK(range.start == 0 && range.length == -1 && !range.open && range.suffix == 0);
    const struct {
        const char* got;
        bool present;
        const std::string& value;
    } conditionals[] = {
        {request.if_none_match, e.has_if_none_match, e.if_none_match},
        {request.if_modified_since, e.has_if_modified_since, e.if_modified_since},
        {request.if_range, e.has_if_range, e.if_range},
    };
    for (const auto& c : conditionals) {
        FUZZ_CHECK((c.got != nullptr) == c.present);
        if (c.got != nullptr) FUZZ_CHECK(c.value == c.got);
    }
    FUZZ_CHECK(strcmp(request.user_agent, e.user_agent.c_str()) == 0);
    FUZZ_CHECK(strcmp(request.query, e.query.c_str()) == 0);
    if (outcome != parse_outcome::ok) return;
    FUZZ_CHECK(request.method == e.method);
    FUZZ_CHECK(points_into(request.url_path, request.head));
    if (e.url_path != request.url_path) {
        fprintf(stderr, "url_path \"%s\", expected \"%s\"\n", request.url_path, e.url_path.c_str());
        FUZZ_CHECK(e.url_path == request.url_path);
    }
}

void check_location(const char* line, const char* url_path) {
    FUZZ_CHECK(line != nullptr);
    FUZZ_CHECK(strncmp(line, "Location: /", 11) == 0);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            fprintf(stderr, "control byte 0x%02X in the Location line\n", *p);
            FUZZ_CHECK(*p >= 0x20 && *p != 0x7F);
        }
    }
    // A redirect is sent only when its line fits a header line whole, with
    // CR LF and NUL; the path part (up to the first "?", which the path never
    // holds as itself) then decodes back to the path and its added "/".
    FUZZ_CHECK(strlen(line) + 3 <= header_line_size);
    std::string text = line + strlen("Location: ");
    std::string path_part = text.substr(0, text.find('?'));
    FUZZ_CHECK(decode(path_part) == std::string(url_path) + "/");
}

// The range as the answer places it in a file (or text) of size bytes: a
// start at or past the end, or any range of nothing, is unsatisfiable.
void check_placed_range(const resolved_range& placed, const byte_range& before, int64_t size) {
    const range_span& range = placed.span;
    if (!before.present) {
        FUZZ_CHECK(placed.fit == range_fit::whole && range.start == 0 && range.length == size);
        return;
    }
    bool unsatisfiable = before.suffix > 0 ? size == 0 : before.start >= size;
    FUZZ_CHECK((placed.fit == range_fit::unsatisfiable) == unsatisfiable);
    if (unsatisfiable) return;
    FUZZ_CHECK(placed.fit == range_fit::span);
    FUZZ_CHECK(range.start >= 0 && range.start < size && range.length >= 0 && range.length <= size - range.start);
    if (before.suffix > 0) {
        FUZZ_CHECK(range.start == (before.suffix >= size ? 0 : size - before.suffix));
        FUZZ_CHECK(range.length == size - range.start);
    } else if (before.open || before.length < 0 || before.length > size - before.start) {
        FUZZ_CHECK(range.length == size - range.start);
    } else {
        FUZZ_CHECK(range.length == before.length);
    }
}

// Routing leaves the range as parsing left it; the answer places it in
// what it serves.
void check_settled_range(const byte_range& routed, const byte_range& before, int64_t size) {
    FUZZ_CHECK(routed.present == before.present && routed.open == before.open && routed.start == before.start &&
               routed.length == before.length && routed.suffix == before.suffix);
    check_placed_range(resolve(routed, size), before, size);
}

void check_route(const route_decision& d, const connection& conn, const byte_range& range_before,
                 const std::string& checked_name) {
    const request_record& request = conn.request;
    const server_config& config = fuzz_config();
    const char* name = checked_name.c_str();
    const char* mark = strstr(name, login_mark);
    if (mark != nullptr) {
        FUZZ_CHECK(d.kind == route_kind::text);
        if (strcmp(mark + strlen(login_mark), fuzz_password) == 0) {
            FUZZ_CHECK(d.text == config.access_prefix);
        } else {
            // A refused login answers its own text and leaves the error
            // state as it was.
            FUZZ_CHECK(strcmp(d.text, wrong_login_text) == 0);
            FUZZ_CHECK(error_state_run ? strcmp(error_text(), chdir_error_text) == 0 : error_text() == nullptr);
        }
        return;
    }
    const char* prefix = strstr(name, fuzz_prefix);
    if (prefix == nullptr) {
        FUZZ_CHECK(d.kind == route_kind::drop);
        return;
    }
    const char* after = prefix + strlen(fuzz_prefix);
    std::string target = *after != '\0' ? after + 1 : after;
    // The cut after the prefix is not cleaned again: besides the three
    // illegal forms, anything that climbs out (such as "./..") is refused.
    bool illegal = target[0] == '/' || target == ".." || target.compare(0, 3, "../") == 0 ||
                   !stays_inside(target);
    if (illegal) {
        FUZZ_CHECK(d.kind == route_kind::fail && d.status == 400);
        FUZZ_CHECK(strcmp(d.text, "Illegal filename.") == 0);
        return;
    }

    if (error_state_run) {
        // Every lookup succeeds without the file system: the error text
        // stands in for the name as given, no trimming.
        FUZZ_CHECK(d.kind == route_kind::error_text);
        FUZZ_CHECK(strcmp(d.name, target.c_str()) == 0);
        FUZZ_CHECK(error_text() != nullptr && strcmp(error_text(), chdir_error_text) == 0);
        FUZZ_CHECK(d.file.status.st_size == 0);  // nothing looked up
        FUZZ_CHECK(stat_calls == 0);
    }

    switch (d.kind) {
    case route_kind::error_text:
        FUZZ_CHECK(error_state_run);
        check_name_inside(d.name);  // the name that types the answer
        check_settled_range(request.range, range_before, static_cast<int64_t>(strlen(chdir_error_text)));
        break;
    case route_kind::file: {
        FUZZ_CHECK(!error_state_run);
        FUZZ_CHECK(d.name != nullptr);
        check_name_inside(d.name);  // the name routing opened
        // The opened regular file travels with the decision, with its fstat.
        struct stat now;
        FUZZ_CHECK(d.file.fd.valid() && fstat(d.file.fd.get(), &now) == 0);
        FUZZ_CHECK(S_ISREG(now.st_mode));
        FUZZ_CHECK(now.st_ino == d.file.status.st_ino && now.st_size == d.file.status.st_size);
        check_settled_range(request.range, range_before, static_cast<int64_t>(now.st_size));
        break;
    }
    case route_kind::fail:
        FUZZ_CHECK(d.status == 404 || d.status == 302 || d.status == 400 || d.status == 403);
        FUZZ_CHECK(d.extra_header != nullptr);
        if (d.status == 302) {
            FUZZ_CHECK(S_ISDIR(d.file.status.st_mode));
            FUZZ_CHECK(d.extra_header == d.location_line);
            check_location(d.extra_header, request.url_path);
        } else if (d.status == 400) {
            // Only a redirect whose Location line would not fit is refused
            // here: the line built for it is the cut one.
            FUZZ_CHECK(S_ISDIR(d.file.status.st_mode));
            FUZZ_CHECK(d.extra_header[0] == '\0');
            FUZZ_CHECK(strlen(d.location_line) + 3 > header_line_size);
        } else {
            FUZZ_CHECK(d.extra_header[0] == '\0');
        }
        break;
    case route_kind::no_answer:
        FUZZ_CHECK(S_ISDIR(d.file.status.st_mode));
        break;
    default:
        fuzz_fail("unexpected route decision", __FILE__, __LINE__);
    }
}

void run_once(const uint8_t* data, size_t size, bool error_state) {
    // A fresh child: its own connection record; the error state is the
    // server's, inherited at fork.
    connection conn;
    request_record& request = conn.request;
    error_state_run = error_state;
    stat_calls = 0;
    if (error_state) enter_error_state(error_code::data_dir_unreachable);

    // Intake, piece by piece, as read_request_head does it.
    uint32_t random_state = 2166136261u;
    for (size_t i = 0; i < size; i++) random_state = (random_state ^ data[i]) * 16777619u;
    if (random_state == 0) random_state = 1;
    head_scan scan = {0, false};
    size_t fed = 0;
    while (fed < size) {
        size_t piece = next_piece(&random_state, size - fed);
        buffer_append(request.head, data + fed, static_cast<uint32_t>(piece));
        fed += piece;
        const text_buffer& text = request.head;
        FUZZ_CHECK(text.length == fed);
        FUZZ_CHECK(text.length < text.capacity);
        FUZZ_CHECK(text.data[text.length] == '\0');
        FUZZ_CHECK(memcmp(text.data, data, fed) == 0);
        bool complete = head_scan_complete(scan, text);
        bool naive = strstr(text.data, "\r\n\r\n") != nullptr || strstr(text.data, "\n\n") != nullptr;
        FUZZ_CHECK(complete == naive);
        if (complete || text.length >= request_head_limit) break;
    }
    std::string raw(reinterpret_cast<const char*>(data), fed);

    const server_config& config = fuzz_config();
    parse_outcome outcome = parse_request_head(request, config);
    check_parse(outcome, request, read_head_slowly(raw));

    if (outcome == parse_outcome::ok) {
        std::string url_before = request.url_path;
        byte_range range_before = request.range;
        // Routing as the child runs it. The rest of routing may cut the
        // cleaned name in place (trimming), so the name the path checks
        // judged is cleaned here from a copy, as they clean it.
        route_decision routed;
        watching_stat = true;
        route_request(request, config, routed);
        watching_stat = false;
        if (url_before[0] != '/') {
            FUZZ_CHECK(routed.kind == route_kind::fail && routed.status == 400);
            FUZZ_CHECK(strcmp(routed.text, "Bad filename.") == 0);
        } else {
            std::string checked_name = url_before.substr(1);
            clean_path(checked_name.data());
            checked_name.resize(strlen(checked_name.c_str()));
            if (checked_name.empty()) checked_name = "./";
            if (url_before.size() <= reference_clean_max) {
                std::string cleaned = reference_clean(url_before.substr(1));
                if (cleaned.empty()) cleaned = "./";
                FUZZ_CHECK(cleaned == checked_name);
            }
            bool illegal = is_illegal_name(checked_name.c_str());
            // A cleaned name is refused exactly when it would leave the data
            // directory.
            FUZZ_CHECK(illegal == !stays_inside(checked_name));
            if (illegal) {
                FUZZ_CHECK(routed.kind == route_kind::fail && routed.status == 400);
                FUZZ_CHECK(strcmp(routed.text, "Illegal filename.") == 0);
            } else {
                check_route(routed, conn, range_before, checked_name);
            }
        }
    }

    free(error_state_text);
    error_state_text = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_data_dir();
    server_config& config = fuzz_config();
    memcpy(config.access_prefix, fuzz_prefix, access_prefix_digits + 1);
    config.password = fuzz_password;
    config.data_dir_fd = data_dir_fd;

    // The hook must see the lookups and opens, or the name checks would
    // pass unseen.
    watching_stat = true;
    stat_calls = 0;
    struct stat record;
    FUZZ_CHECK(stat_target(data_dir_fd, "book.epub", record));
    FUZZ_CHECK(stat_calls == 1);
    opened_file book;
    FUZZ_CHECK(open_regular_file(data_dir_fd, "book.epub", book));
    FUZZ_CHECK(stat_calls == 2);
    watching_stat = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_once(data, size, false);
    run_once(data, size, true);
    return 0;
}
