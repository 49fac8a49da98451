#include "response/error_page.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/limits.h"
#include "core/settings.h"
#include "file/file_stream.h"
#include "response/header.h"

namespace shelfd {

// Custom pages live in this folder of the data directory.
constexpr const char* custom_page_dir = "errors";
// A custom page is copied in pieces of this size.
constexpr size_t custom_piece_size = 1000;
// Scratch area for each formatted piece of a page: the page head (a status
// and its phrase twice, about 200 bytes), the text line (one of the server's
// own short sentences), the filler lines and the footer, whose link is
// bounded by footer_link_max so that it always fits.
constexpr size_t page_scratch_size = short_text_size;
static_assert(footer_link_max + 100 < page_scratch_size, "the footer must fit its scratch area");

// Formats into the scratch area and appends what was stored.
__attribute__((format(printf, 2, 3))) static void append_formatted(answer_record& answer, const char* format,
                                                                   ...) {
    char scratch[page_scratch_size];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(scratch, sizeof scratch, format, args);
    va_end(args);
    if (n < 0) return;
    size_t stored = static_cast<size_t>(n) < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch - 1;
    answer_append(answer, scratch, static_cast<uint32_t>(stored));
}

// Appends the whole file to the answer: true if it could be opened and is a
// regular file (nothing is appended otherwise).
static bool append_error_file(answer_record& answer, int dir_fd, const char* name) {
    // Only a regular file is a page: the open never waits (a named pipe would
    // hold every such error answer for ever), and anything else counts as
    // absent.
    opened_file page;
    if (!open_regular_file(dir_fd, name, page)) return false;
    char piece[custom_piece_size];
    for (;;) {
        ssize_t n = read(page.fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a read error: send what we have
        answer_append(answer, piece, static_cast<uint32_t>(n));
    }
    return true;
}

// Appends errors/errNNN.html of the data directory dir_fd for the status if
// it opens as a regular file, else the built-in page head and text line.
static void error_page_body(answer_record& answer, int dir_fd, int status, const char* text) {
    char name[joined_name_size];
    snprintf(name, sizeof name, "%s/err%d.html", custom_page_dir, status);
    if (append_error_file(answer, dir_fd, name)) return;
    const char* title = reason_phrase(status);
    append_formatted(answer,
                     "<HTML>\n<HEAD><TITLE>%d %s</TITLE></HEAD>\n"
                     "<BODY BGCOLOR=\"#cc9999\" TEXT=\"#000000\" LINK=\"#2020ff\" VLINK=\"#4040cc\">\n"
                     "<H4>%d %s</H4>\n",
                     status, title, status, title);
    append_formatted(answer, "%s\n", text);
}

// Appends the filler (for user agents containing MSIE) and the footer.
static void error_page_tail(const request_record& request, const char* footer_link, answer_record& answer) {
    // Some browsers replace short error pages by their own; the comment makes
    // the page long enough to be shown.
    if (strstr(request.user_agent, "MSIE") != nullptr) {
        append_formatted(answer, "<!--\n");
        for (int i = 0; i < 6; i++)
            append_formatted(answer,
                             "Padding so that MSIE deigns to show this error instead of its own "
                             "canned one.\n");
        append_formatted(answer, "-->\n");
    }
    append_formatted(answer,
                     "<HR>\n<ADDRESS><A HREF=\"%s\">%s</A></ADDRESS>\n</BODY>\n</HTML>\n",
                     footer_link, server_banner);
}

// The error answer of a failure; unsatisfied_size >= 0 for a 416.
static void build_error_answer(const request_record& request, const route_decision& decision,
                               const server_config& config, answer_record& answer, const failure& failed,
                               int64_t unsatisfied_size) {
    char type[short_text_size];
    snprintf(type, sizeof type, "text/html; charset=%s", default_charset);
    response_head head;
    head.status = failed.status;
    head.extra_header = failed.extra_header;
    head.type = type;
    // A range that no byte answers names the size it missed; any other
    // Range header shows in every answer's header block, as it always has, against
    // the size of whatever routing had looked up by then (0 for nothing).
    range_span asked = asked_span(request.range);
    if (unsatisfied_size >= 0) {
        head.unsatisfied_size = unsatisfied_size;
    } else if (request.range.present) {
        head.range = &asked;
        head.full_size = static_cast<int64_t>(decision.file.status.st_size);
    }
    answer.body = body_source::none;
    answer.exit_status = 1;
    start_response(answer, head);
    // HEAD gets the header block alone, as for any other answer (RFC 9110
    // section 9.3.2): a strict client takes bytes after it as an error.
    if (request.method == http_method::head) return;
    error_page_body(answer, config.data_dir_fd, failed.status, failed.text);
    error_page_tail(request, config.footer_link, answer);
}

void answer_error(const request_record& request, const route_decision& decision, const server_config& config,
                  answer_record& answer, const failure& failed) {
    build_error_answer(request, decision, config, answer, failed, -1);
}

void answer_unsatisfiable_range(const request_record& request, const route_decision& decision,
                                const server_config& config, answer_record& answer, int64_t size) {
    build_error_answer(request, decision, config, answer, {416, "", "The range lies past the end of the file."},
                       size);
}

}  // namespace shelfd
