#include "response/error_page.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "content/wildcard.h"
#include "request/request_record.h"
#include "response/header.h"
#include "server/config.h"

// Custom pages live in this folder of the data directory.
constexpr const char* custom_page_dir = "errors";
// Bytes for the custom page name.
constexpr size_t custom_name_size = 1000;
// A custom page is copied in pieces of this size.
constexpr size_t custom_piece_size = 1000;
// Scratch area for the page head and the text line.
constexpr size_t page_scratch_size = 10000;
// Scratch area for each piece of the tail.
constexpr size_t tail_scratch_size = 500;
// Bytes for the formatted content type.
constexpr size_t error_type_size = 500;

// Formats into a scratch area of `size` bytes and appends what was stored.
__attribute__((format(printf, 2, 3))) static void append_formatted(size_t size, const char* format,
                                                                   ...) {
    char scratch[page_scratch_size];
    if (size > sizeof scratch) size = sizeof scratch;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(scratch, size, format, args);
    va_end(args);
    if (n < 0) return;
    size_t stored = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    response_append(scratch, static_cast<uint32_t>(stored));
}

int append_error_file(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char piece[custom_piece_size];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a read error: send what we have
        response_append(piece, static_cast<uint32_t>(n));
    }
    close(fd);
    return 1;
}

void error_page_body(int status, const char* title, const char* text) {
    char name[custom_name_size];
    snprintf(name, sizeof name, "%s/err%d.html", custom_page_dir, status);
    if (append_error_file(name)) return;
    append_formatted(page_scratch_size,
                     "<HTML>\n<HEAD><TITLE>%d %s</TITLE></HEAD>\n"
                     "<BODY BGCOLOR=\"#cc9999\" TEXT=\"#000000\" LINK=\"#2020ff\" VLINK=\"#4040cc\">\n"
                     "<H4>%d %s</H4>\n",
                     status, title, status, title);
    append_formatted(page_scratch_size, "%s\n", text);
}

void error_page_tail() {
    // Some browsers replace short error pages by their own; the comment makes
    // the page long enough to be shown.
    if (wildcard_match("**MSIE**", req.user_agent)) {
        append_formatted(tail_scratch_size, "<!--\n");
        for (int i = 0; i < 6; i++)
            append_formatted(tail_scratch_size,
                             "Padding so that MSIE deigns to show this error instead of its own "
                             "canned one.\n");
        append_formatted(tail_scratch_size, "-->\n");
    }
    append_formatted(tail_scratch_size,
                     "<HR>\n<ADDRESS><A HREF=\"%s\">%s</A></ADDRESS>\n</BODY>\n</HTML>\n",
                     footer_link, server_banner);
}

void build_error_response(int status, const char* title, const char* extra_header,
                          const char* text) {
    char type[error_type_size];
    snprintf(type, sizeof type, "text/html; charset=%s", default_charset);
    start_response(status, title, extra_header, "", type, -1, static_cast<time_t>(-1));
    error_page_body(status, title, text);
    error_page_tail();
}

void fail_request(int status, const char* title, const char* extra_header, const char* text) {
    build_error_response(status, title, extra_header, text);
    flush_response();
    _exit(1);
}
