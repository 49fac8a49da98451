#include "response/header.h"

#include "core/calendar.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace shelfd {

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "Ok";
    case 204: return "No Content";
    case 206: return "Partial content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 501: return "Not Implemented";
    default: return "";
    }
}

size_t format_http_date(time_t t, char* out, size_t size) {
    // RFC 9110 section 5.6.7 (IMF-fixdate), computed here rather than with
    // gmtime and strftime: no locale or time zone can change it.
    int64_t seconds = static_cast<int64_t>(t);
    int64_t days = seconds / seconds_per_day;
    int64_t second_of_day = seconds % seconds_per_day;
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        days -= 1;
    }
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)

    line_builder line = line_start(out, size);
    line_put(&line, day_names[weekday]);
    line_put(&line, ", ");
    line_put_int64(&line, day, 2);
    line_put(&line, " ");
    line_put(&line, month_names[month - 1]);
    line_put(&line, " ");
    line_put_int64(&line, year, 4);
    line_put(&line, " ");
    line_put_int64(&line, second_of_day / 3600, 2);
    line_put(&line, ":");
    line_put_int64(&line, second_of_day / 60 % 60, 2);
    line_put(&line, ":");
    line_put_int64(&line, second_of_day % 60, 2);
    line_put(&line, " GMT");
    return line.length;
}

// Each header line is built in place after the leading bytes, in room for
// header_line_size bytes, and kept only when it fit whole with its CR LF: a
// line without its CR LF would run into the next one. Built where it stays,
// a line is never copied, and a child writes no page for it but the one its
// answer is built in.
static line_builder begin_line(answer_record& answer) {
    return line_start(buffer_reserve(answer.leading, header_line_size), header_line_size);
}

static void end_line(answer_record& answer, line_builder& line) {
    line_put(&line, "\r\n");
    if (line.cut) {
        answer.leading.data[answer.leading.length] = '\0';
        return;
    }
    buffer_commit(answer.leading, static_cast<uint32_t>(line.length));
}

// Appends "<name><value>\r\n" as one line.
static void append_text_line(answer_record& answer, const char* name, const char* value) {
    line_builder line = begin_line(answer);
    line_put(&line, name);
    line_put(&line, value);
    end_line(answer, line);
}

static bool present(const char* text) {
    return text != nullptr && text[0] != '\0';
}

// What a page of another origin may do (Fetch standard, CORS protocol):
// read these lines of an answer besides the safelisted ones, and use these
// methods and headers in its requests (the range and revalidation headers
// a reader sends). A preflight's answer is cached this many seconds.
constexpr const char* exposed_headers = "Accept-Ranges, Content-Range, Content-Length, ETag, Last-Modified";
constexpr const char* allowed_methods = "GET, HEAD, POST";
constexpr const char* allowed_headers = "Range, If-None-Match, If-Modified-Since, If-Range";
constexpr const char* preflight_max_age = "86400";

cross_origin_grant grant_cross_origin(const request_record& request, bool gate_passed, const server_config& config) {
    const origin_list& allowed_origins = config.allowed_origins;
    cross_origin_grant grant;
    if (allowed_origins.mode == cross_origin_mode::off || !gate_passed) return grant;
    // With a list, the answer depends on the Origin, so every answer says so,
    // also one to a request without an Origin, which a cache would otherwise
    // hand to a later cross-origin request.
    grant.vary = allowed_origins.mode == cross_origin_mode::listed;
    // With "*" every answer carries the lines, Origin or not: the answer is
    // then the same for every request, and needs no Vary.
    grant.allow_origin = allowed_origins.mode == cross_origin_mode::any
                             ? "*"
                             : allowed_origin_for(allowed_origins, request.origin);
    grant.private_network = request.asks_private_network;
    return grant;
}

// The cross-origin lines, in a fixed order.
static void append_cross_origin_lines(answer_record& answer, bool preflight) {
    const cross_origin_grant& grant = answer.cross_origin;
    if (grant.vary) append_text_line(answer, "Vary: Origin", "");
    if (grant.allow_origin == nullptr) return;
    append_text_line(answer, "Access-Control-Allow-Origin: ", grant.allow_origin);
    if (!preflight) {
        append_text_line(answer, "Access-Control-Expose-Headers: ", exposed_headers);
        return;
    }
    append_text_line(answer, "Access-Control-Allow-Methods: ", allowed_methods);
    append_text_line(answer, "Access-Control-Allow-Headers: ", allowed_headers);
    append_text_line(answer, "Access-Control-Max-Age: ", preflight_max_age);
    // Private Network Access: a page of a public origin asks before it
    // reaches a loopback server.
    if (grant.private_network) append_text_line(answer, "Access-Control-Allow-Private-Network: true", "");
}

// The Content-Range line: the span and the whole's size, or the size an
// unsatisfiable range missed; none without either.
static void append_content_range(answer_record& answer, const response_head& head) {
    if (head.range == nullptr && head.unsatisfied_size < 0) return;
    line_builder line = begin_line(answer);
    line_put(&line, "Content-Range: ");
    if (head.range != nullptr)
        put_content_range(&line, *head.range, head.full_size);
    else
        put_unsatisfied_range(&line, head.unsatisfied_size);
    end_line(answer, line);
}

void start_response(answer_record& answer, const response_head& head) {
    char date[date_text_size];

    buffer_clear(answer.leading);

    line_builder line = begin_line(answer);
    line_put(&line, "HTTP/1.1 ");
    line_put_int64(&line, head.status);
    line_put(&line, " ");
    line_put(&line, reason_phrase(head.status));
    end_line(answer, line);
    append_text_line(answer, "Server: ", server_banner);
    format_http_date(head.date != static_cast<time_t>(-1) ? head.date : static_cast<time_t>(platform::wall_clock_seconds()),
                     date, sizeof date);
    append_text_line(answer, "Date: ", date);
    // Successes and redirects may be cached; anything else must not be.
    int status_class = head.status / 100;
    if (status_class != 2 && status_class != 3)
        append_text_line(answer, "Cache-Control: no-cache,no-store", "");
    else if (head.revalidate)
        append_text_line(answer, "Cache-Control: no-cache", "");
    if (present(head.extra_header)) append_text_line(answer, "", head.extra_header);
    if (present(head.encodings)) append_text_line(answer, "Content-Encoding: ", head.encodings);
    if (present(head.vary)) append_text_line(answer, "Vary: ", head.vary);
    if (present(head.type)) append_text_line(answer, "Content-Type: ", head.type);
    if (head.content_length >= 0) {
        line = begin_line(answer);
        line_put(&line, "Content-Length: ");
        line_put_int64(&line, head.content_length);
        end_line(answer, line);
    }
    append_content_range(answer, head);
    if (head.accept_ranges) append_text_line(answer, "Accept-Ranges: bytes", "");
    if (present(head.etag)) append_text_line(answer, "ETag: ", head.etag);
    if (head.shows_last_modified) {
        format_http_date(head.last_modified, date, sizeof date);
        append_text_line(answer, "Last-Modified: ", date);
    }
    if (present(head.content_policy)) append_text_line(answer, "Content-Security-Policy: ", head.content_policy);
    append_cross_origin_lines(answer, head.preflight);
    // The last line also carries the empty line that ends the block. Only a
    // success or a redirect whose end the client can tell without the close
    // (its exact Content-Length, or a 204 or 304, which have no body) may
    // keep the connection.
    bool bodiless = head.status == 204 || head.status == 304;
    bool kept_end_known = (status_class == 2 || status_class == 3) && (head.content_length >= 0 || bodiless);
    if (!kept_end_known) answer.reuse = connection_reuse::close;
    switch (answer.reuse) {
    case connection_reuse::close:
        append_text_line(answer, "Connection: close\r\n", "");
        break;
    case connection_reuse::keep:
        append_text_line(answer, "", "");
        break;
    case connection_reuse::keep_alive:
        append_text_line(answer, "Connection: keep-alive\r\n", "");
        break;
    }
}

}  // namespace shelfd
