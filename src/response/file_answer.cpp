#include "response/file_answer.h"

#include <cstring>
#include <ctime>

#include "content/accept_encoding.h"
#include "content/type_table.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "file/zip_archive.h"
#include "request/parse.h"
#include "response/conditional.h"
#include "response/error_page.h"
#include "response/header.h"

namespace shelfd {

// The error text has no file and no time: its Last-Modified is the epoch.
constexpr time_t error_text_modified = 0;
// An archive entry comes from a book, not from the app: where a browser
// renders it as a document (HTML, XHTML, SVG) its scripts and plugins stay
// off, so they cannot act at the server's origin; styles, images and fonts
// still load.
// A deflate stream of no bytes: one final fixed-Huffman block holding only
// its end code (RFC 1951 section 3.2.6).
constexpr unsigned char empty_deflate_stream[] = {0x03, 0x00};
constexpr const char* entry_content_policy = "script-src 'none'; object-src 'none'";

// What a file answer serves: a whole file, or an entry of an archive open in
// the answer's file stream.
struct representation {
    const char* type_name = nullptr;  // the name its type and codings come from
    int64_t size = 0;                 // bytes of the whole representation
    int64_t file_offset = 0;          // offset of its first byte in the file
    time_t last_modified = 0;
    const char* etag = nullptr;       // null for the error text: no tag, no ranges offered
    bool takes_ranges = false;
    const char* content_policy = "";  // Content-Security-Policy, or ""
    // A raw deflate stream of compressed_size bytes at file_offset, sent as
    // a gzip member: the fixed header, the stream, a trailer from crc32 and
    // inflated_size. size counts all three.
    bool gzip_member = false;
    int64_t compressed_size = 0;
    uint32_t crc32 = 0;
    int64_t inflated_size = 0;
};

// Appends the gzip coding to the codings the name implies: it is applied
// last (RFC 9110 section 8.4). The buffer holds encodings_buffer_size bytes.
static void add_gzip_coding(char* encodings) {
    // Continues the text already there (line_start would empty it).
    line_builder line{encodings, encodings_buffer_size, strlen(encodings), false};
    if (line.length > 0) line_put(&line, ", ");
    line_put(&line, "gzip");
}

// Builds the header block of a file answer for rep and the resolved range:
// 206 with Content-Range for a span, else 200. now is the time of its Date
// line.
static void start_file_answer(answer_record& answer, const representation& rep, const resolved_range& range,
                              time_t now) {
    bool partial = range.fit == range_fit::span;

    char encodings[encodings_buffer_size];
    char type[short_text_size];
    format_content_type(resolve_content_type(rep.type_name, encodings), default_charset, type);
    if (rep.gzip_member) add_gzip_coding(encodings);

    response_head head;
    head.status = partial ? 206 : 200;
    head.revalidate = true;
    head.encodings = encodings;
    // Whether the entry can be had at all depends on Accept-Encoding.
    if (rep.gzip_member) head.vary = "Accept-Encoding";
    head.type = type;
    head.content_length = range.span.length;
    head.last_modified = rep.last_modified;
    head.date = now;
    if (partial) {
        head.range = &range.span;
        head.full_size = rep.size;
    }
    head.accept_ranges = rep.takes_ranges;
    if (rep.etag != nullptr) head.etag = rep.etag;
    head.content_policy = rep.content_policy;
    start_response(answer, head);
}

// 304: the client's copy is current. The validators (and Vary), nothing
// else (RFC 9110 section 15.4.5); no body, for GET as for HEAD.
static void start_not_modified(answer_record& answer, const representation& rep, time_t now) {
    response_head head;
    head.status = 304;
    head.revalidate = true;
    head.etag = rep.etag;
    if (rep.gzip_member) head.vary = "Accept-Encoding";
    head.last_modified = rep.last_modified;
    head.date = now;
    head.content_policy = rep.content_policy;
    start_response(answer, head);
}

// Describes the archive entry as what is served: a stored entry is its
// bytes, with ranges; a deflated one a gzip member, without. False when the
// member's size would not fit 64 bits (a damaged directory).
static bool describe_entry(const connection& conn, const struct stat& archive, const zip_entry& entry, char* etag,
                           representation& rep) {
    format_entry_etag(archive, entry.header_offset, etag);
    rep.type_name = conn.request.trailing_path;
    rep.file_offset = entry.data_offset;
    rep.content_policy = entry_content_policy;
    if (entry.method == zip_method::stored) {
        rep.size = entry.size;
        return true;
    }
    constexpr int64_t framing = gzip_header_size + gzip_trailer_size;
    if (entry.compressed_size > INT64_MAX - framing) return false;
    rep.size = entry.compressed_size + framing;
    // No compressed bytes at all is no deflate stream: the member gets the
    // empty one.
    if (entry.compressed_size == 0) rep.size += sizeof empty_deflate_stream;
    rep.takes_ranges = false;
    rep.gzip_member = true;
    rep.compressed_size = entry.compressed_size;
    rep.crc32 = entry.crc32;
    rep.inflated_size = entry.size;
    return true;
}

// True when the path ran on past the file and the rest may name an entry.
static bool entry_asked(const connection& conn) {
    const char* rest = conn.request.trailing_path;
    return archive_entries && rest != nullptr && rest[0] != '\0';
}

// The answer for rep, whose bytes are in the answer's file stream: 304 when
// the client's copy is current, 416 for a range past its end, else the
// header block and (but for HEAD) the body.
static void answer_representation(connection& conn, answer_record& answer, const representation& rep, time_t now) {
    if (check_preconditions(conn.request, rep.etag, rep.last_modified, now) == precondition::not_modified) {
        start_not_modified(answer, rep, now);
        return;
    }
    const byte_range& asked = conn.request.range;
    // A Range is ignored where none is offered (HTTP allows it), and a
    // resumed download whose copy no longer matches gets the whole.
    bool honoured = rep.takes_ranges &&
                    !(asked.present && conn.request.if_range != nullptr &&
                      !if_range_holds(conn.request.if_range, rep.etag, rep.last_modified, now));
    resolved_range range = resolve(honoured ? asked : byte_range{}, rep.size);
    if (range.fit == range_fit::unsatisfiable) {
        answer_unsatisfiable_range(conn, answer, rep.size);
        return;
    }
    start_file_answer(answer, rep, range, now);
    if (conn.request.method == http_method::head) return;
    answer.body = body_source::file;
    if (rep.gzip_member) {
        unsigned char header[gzip_header_size];
        format_gzip_header(header);
        answer_append(answer, header, gzip_header_size);
        if (rep.compressed_size == 0) answer_append(answer, empty_deflate_stream, sizeof empty_deflate_stream);
        answer.body_start = rep.file_offset;
        answer.body_length = rep.compressed_size;
        format_gzip_trailer(rep.crc32, rep.inflated_size, answer.body_tail);
        answer.body_tail_length = gzip_trailer_size;
        return;
    }
    // resolve placed the span inside the representation, which lies inside
    // the file: the sum cannot overflow.
    answer.body_start = rep.file_offset + range.span.start;
    answer.body_length = range.span.length;
}

void answer_file(connection& conn, answer_record& answer, opened_file& file) {
    // Everything said about the file comes from the descriptor that is sent.
    const struct stat& status = file.status;
    int64_t size = static_cast<int64_t>(status.st_size);
    char etag[entry_etag_text_size];
    format_etag(status, etag);
    time_t now = time(nullptr);
    representation rep;
    rep.type_name = conn.request.file_name;
    rep.size = size;
    rep.last_modified = shown_last_modified(status.st_mtime, now);
    rep.etag = etag;
    rep.takes_ranges = true;
    stream_adopt(answer.file, file);
    if (entry_asked(conn)) {
        zip_entry entry;
        zip_lookup found = find_zip_entry(answer.file.fd.get(), size, conn.request.trailing_path, entry);
        // No such entry, or no readable archive (a damaged directory, one
        // over the bounds, a download still being written): readers ask for
        // optional files (epub.js for iBooks display options) and cope with
        // a 404, where the whole file would be a large download they cannot
        // use.
        if (found != zip_lookup::found || !describe_entry(conn, status, entry, etag, rep)) {
            answer_error(conn, answer, {404, "", "File not found."});
            return;
        }
        if (rep.gzip_member && !weights_take_gzip(conn.request.accept_encoding)) {
            answer_error(conn, answer, {406, "Vary: Accept-Encoding", "This entry is sent gzip-coded only."});
            return;
        }
    }
    answer_representation(conn, answer, rep, now);
}

void answer_error_text(connection& conn, answer_record& answer, const char* text) {
    int64_t text_length = static_cast<int64_t>(strlen(text));
    const byte_range& asked = conn.request.range;
    // The text has no validator, so no If-Range can match it.
    bool honoured = !(asked.present && conn.request.if_range != nullptr);
    resolved_range range = resolve(honoured ? asked : byte_range{}, text_length);
    if (range.fit == range_fit::unsatisfiable) {
        answer_unsatisfiable_range(conn, answer, text_length);
        return;
    }
    representation rep;
    rep.type_name = conn.request.file_name;
    rep.size = text_length;
    rep.last_modified = error_text_modified;
    start_file_answer(answer, rep, range, time(nullptr));
    if (conn.request.method == http_method::head) return;
    // The text is served like a file of its length: exactly the bytes the
    // header block announced, which resolve placed inside it.
    answer.body = body_source::text;
    answer.body_text = text + range.span.start;
    answer.body_length = range.span.length;
}

}  // namespace shelfd
