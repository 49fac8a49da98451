#include "response/error_page.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "content/wildcard.h"
#include "core/limits.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "response/header.h"
#include "response/transmit.h"

namespace shelfd {

// Custom pages live in this folder of the data directory.
constexpr const char* custom_page_dir = "errors";
// A custom page is copied in pieces of this size.
constexpr size_t custom_piece_size = 1000;
// Scratch area for the page head and the text line: the text is one of the
// server's own short sentences, the head holds a status and its phrase.
constexpr size_t page_scratch_size = 10000;
// Scratch area for each piece of the tail; the footer link is bounded by
// footer_link_max so that the footer always fits.
constexpr size_t tail_scratch_size = short_text_size;
static_assert(footer_link_max + 100 < tail_scratch_size, "the footer must fit its scratch area");

// Formats into a scratch area of `size` bytes and appends what was stored.
__attribute__((format(printf, 3, 4))) static void append_formatted(connection& conn, size_t size,
                                                                   const char* format, ...) {
    char scratch[page_scratch_size];
    if (size > sizeof scratch) size = sizeof scratch;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(scratch, size, format, args);
    va_end(args);
    if (n < 0) return;
    size_t stored = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    answer_append(conn, scratch, static_cast<uint32_t>(stored));
}

bool append_error_file(connection& conn, const char* name) {
    // Only a regular file is a page: the open never waits (a named pipe would
    // hold every such error answer for ever), and anything else counts as
    // absent.
    unique_fd fd(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat record;
    if (!fd.valid() || fstat(fd.get(), &record) != 0 || !S_ISREG(record.st_mode)) return false;
    char piece[custom_piece_size];
    for (;;) {
        ssize_t n = read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a read error: send what we have
        answer_append(conn, piece, static_cast<uint32_t>(n));
    }
    return true;
}

void error_page_body(connection& conn, int status, const char* text) {
    char name[joined_name_size];
    snprintf(name, sizeof name, "%s/err%d.html", custom_page_dir, status);
    if (append_error_file(conn, name)) return;
    const char* title = reason_phrase(status);
    append_formatted(conn, page_scratch_size,
                     "<HTML>\n<HEAD><TITLE>%d %s</TITLE></HEAD>\n"
                     "<BODY BGCOLOR=\"#cc9999\" TEXT=\"#000000\" LINK=\"#2020ff\" VLINK=\"#4040cc\">\n"
                     "<H4>%d %s</H4>\n",
                     status, title, status, title);
    append_formatted(conn, page_scratch_size, "%s\n", text);
}

void error_page_tail(connection& conn) {
    // Some browsers replace short error pages by their own; the comment makes
    // the page long enough to be shown.
    if (wildcard_match("**MSIE**", conn.request.user_agent)) {
        append_formatted(conn, tail_scratch_size, "<!--\n");
        for (int i = 0; i < 6; i++)
            append_formatted(conn, tail_scratch_size,
                             "Padding so that MSIE deigns to show this error instead of its own "
                             "canned one.\n");
        append_formatted(conn, tail_scratch_size, "-->\n");
    }
    append_formatted(conn, tail_scratch_size,
                     "<HR>\n<ADDRESS><A HREF=\"%s\">%s</A></ADDRESS>\n</BODY>\n</HTML>\n",
                     footer_link, server_banner);
}

void build_error_response(connection& conn, int status, const char* extra_header, const char* text) {
    char type[short_text_size];
    snprintf(type, sizeof type, "text/html; charset=%s", default_charset);
    response_head head;
    head.status = status;
    head.extra_header = extra_header;
    head.type = type;
    // A range that no byte of the file answers names the size it missed;
    // any other Range header shows in every answer's block, as it always has.
    if (status == 416) {
        head.unsatisfied_size = static_cast<int64_t>(conn.target.st_size);
    } else if (conn.request.range.present) {
        head.range = &conn.request.range;
        head.full_size = static_cast<int64_t>(conn.target.st_size);
    }
    start_response(conn, head);
    // HEAD gets the header block alone, as for any other answer (RFC 9110
    // section 9.3.2): a strict client takes bytes after it as an error.
    if (conn.request.method == http_method::head) return;
    error_page_body(conn, status, text);
    error_page_tail(conn);
}

void fail_request(connection& conn, int status, const char* extra_header, const char* text) {
    build_error_response(conn, status, extra_header, text);
    send_answer(conn);
    close_connection(conn);
    _exit(1);
}

}  // namespace shelfd
