#include "response/file_answer.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "content/accept_encoding.h"
#include "content/type_table.h"
#include "core/line_builder.h"
#include "core/settings.h"
#include "file/zip_archive.h"
#include "platform/platform.h"
#include "request/parse.h"
#include "response/conditional.h"
#include "response/error_page.h"
#include "response/gzip_member.h"
#include "response/header.h"

namespace shelfd {

// The error text has no file and no time: its Last-Modified is the epoch.
constexpr time_t error_text_modified = 0;
// Scripts and plugins off where a browser renders the answer as a document
// (HTML, XHTML, SVG), so that they cannot act at the server's origin, where
// they could read the access prefix and any book; styles, images and fonts
// still load. Carried by every archive entry (it comes from a book, not from
// the app) and by every file typed by the fallback for names no row knows
// (text/html: a file named NOTES holding a script would run); a file with a
// known extension, .html included, is the app's and keeps its answer, as
// does the error text.
constexpr const char* scripts_off_policy = "script-src 'none'; object-src 'none'";

// The policy of an answer typed from name: scripts off when the fallback
// typed it.
static const char* policy_for_name(const char* name) {
    char encodings[encodings_buffer_size];
    return resolve_content_type(name, encodings).fallback ? scripts_off_policy : "";
}

// What a file answer serves: head bytes, a span of the file open in the
// answer's stream, tail bytes; with the coding they carry beyond what the
// name implies. A plain file or a stored entry is a span alone; a deflated
// entry its deflate stream framed as a gzip member.
struct representation {
    const char* type_name = nullptr;  // the name its type and codings come from
    const char* coding = nullptr;     // a content coding applied last ("gzip"), or null
    const char* vary = "";            // Vary value: what else the answer depends on
    const unsigned char* head = nullptr;  // bytes before the file's
    int head_length = 0;
    int64_t file_offset = 0;          // the span of the file
    int64_t file_length = 0;
    const unsigned char* tail = nullptr;  // bytes after the file's
    int tail_length = 0;
    int64_t size = 0;                 // bytes of the whole: head, span and tail
    time_t last_modified = 0;
    const char* etag = nullptr;       // null for the error text: no tag, no ranges offered
    bool takes_ranges = false;        // only a representation without head and tail bytes
    const char* content_policy = "";  // Content-Security-Policy, or ""
};

// Appends coding to the codings the name implies: it is applied last (RFC
// 9110 section 8.4). The buffer holds encodings_buffer_size bytes.
static void add_coding(char* encodings, const char* coding) {
    // Continues the text already there (line_start would empty it).
    line_builder line{encodings, encodings_buffer_size, strlen(encodings), false};
    if (line.length > 0) line_put(&line, ", ");
    line_put(&line, coding);
}

// Builds the header block of a file answer for rep and the resolved range:
// 206 with Content-Range for a span, else 200. now is the time of its Date
// line.
static void start_file_answer(answer_record& answer, const representation& rep, const resolved_range& range,
                              time_t now) {
    bool partial = range.fit == range_fit::span;

    char encodings[encodings_buffer_size];
    char type[short_text_size];
    format_content_type(resolve_content_type(rep.type_name, encodings).type, default_charset, type);
    if (rep.coding != nullptr) add_coding(encodings, rep.coding);

    response_head head;
    head.status = partial ? 206 : 200;
    head.revalidate = true;
    head.encodings = encodings;
    head.vary = rep.vary;
    head.type = type;
    head.content_length = range.span.length;
    head.shows_last_modified = true;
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
    head.vary = rep.vary;
    head.shows_last_modified = true;
    head.last_modified = rep.last_modified;
    head.date = now;
    head.content_policy = rep.content_policy;
    start_response(answer, head);
}

// Describes the archive entry as what is served: a stored entry is its
// bytes, with ranges; a deflated one its stream in frame, a gzip member,
// without. False when the member's size would not fit 64 bits (a damaged
// directory).
static bool describe_entry(const route_decision& decision, const zip_entry& entry, char* etag, gzip_frame& frame,
                           representation& rep) {
    format_entry_etag(decision.file.status, entry.header_offset, etag);
    rep.type_name = decision.trailing_path;
    rep.file_offset = entry.data_offset;
    rep.content_policy = scripts_off_policy;
    if (entry.method == zip_method::stored) {
        rep.file_length = rep.size = entry.size;
        return true;
    }
    frame = frame_gzip_member(entry.compressed_size, entry.crc32, entry.size);
    int64_t framing = frame.head_length + frame.tail_length;
    if (entry.compressed_size > INT64_MAX - framing) return false;
    rep.coding = "gzip";
    // Whether the entry can be had at all depends on Accept-Encoding.
    rep.vary = "Accept-Encoding";
    rep.head = frame.head;
    rep.head_length = frame.head_length;
    rep.file_length = entry.compressed_size;
    rep.tail = frame.tail;
    rep.tail_length = frame.tail_length;
    rep.size = entry.compressed_size + framing;
    rep.takes_ranges = false;
    return true;
}

// True when the path ran on past the file and the rest may name an entry.
static bool entry_asked(const route_decision& decision, const server_config& config) {
    const char* rest = decision.trailing_path;
    return config.archive_entries && rest != nullptr && rest[0] != '\0';
}

static_assert(gzip_trailer_size <= body_tail_max, "a gzip trailer fits the answer's tail");

// Puts the body of rep (the resolved span of it) into the answer: head
// bytes after the header block, the file's bytes from the stream, tail
// bytes last.
static void put_body(answer_record& answer, const representation& rep, const range_span& span) {
    answer.body = body_source::file;
    if (rep.head_length == 0 && rep.tail_length == 0) {
        // resolve placed the span inside the representation, which lies
        // inside the file: the sum cannot overflow.
        answer.body_start = rep.file_offset + span.start;
        answer.body_length = span.length;
        return;
    }
    // Framing bytes come with no ranges: the span is the whole.
    answer_append(answer, rep.head, static_cast<uint32_t>(rep.head_length));
    answer.body_start = rep.file_offset;
    answer.body_length = rep.file_length;
    memcpy(answer.body_tail, rep.tail, static_cast<size_t>(rep.tail_length));
    answer.body_tail_length = rep.tail_length;
}

// The answer for rep: 304 when the client's copy is current, 416 for a
// range past its end, else the header block and (but for HEAD) the body.
static void answer_representation(const request_record& request, const route_decision& decision,
                                  const server_config& config, answer_record& answer, const representation& rep,
                                  time_t now) {
    if (check_preconditions(request, rep.etag, rep.last_modified, now) == precondition::not_modified) {
        start_not_modified(answer, rep, now);
        return;
    }
    const byte_range& asked = request.range;
    // A Range is ignored where none is offered (HTTP allows it), and a
    // resumed download whose copy no longer matches gets the whole.
    bool honoured = rep.takes_ranges &&
                    !(asked.present && request.if_range != nullptr &&
                      !if_range_holds(request.if_range, rep.etag, rep.last_modified, now));
    resolved_range range = resolve(honoured ? asked : byte_range{}, rep.size);
    if (range.fit == range_fit::unsatisfiable) {
        answer_unsatisfiable_range(request, decision, config, answer, rep.size);
        return;
    }
    start_file_answer(answer, rep, range, now);
    if (request.method == http_method::head) return;
    put_body(answer, rep, range.span);
}

// Largest deflated entry inflated for a client that takes no gzip.
constexpr int64_t inflated_entry_max = int64_t{32} << 20;
// The inflated bytes: the answer's body points into them until it is sent.
static std::vector<unsigned char> inflated_entry;

// With the catalog on, a deflated entry (a cover, a comic's page) for a
// client that takes no gzip: its bytes inflated (checked against the size
// and CRC-32 the archive records) and sent as they are, under a tag of their
// own, without ranges. False when the entry is too large or damaged.
static bool answer_inflated_entry(const request_record& request, answer_record& answer, const zip_entry& entry,
                                  representation rep, const char* entry_etag, time_t now) {
    if (entry.size > inflated_entry_max) return false;
    inflated_entry.resize(static_cast<size_t>(entry.size) + 1);
    size_t length = 0;
    if (read_zip_entry(answer.file.fd.get(), entry, inflated_entry.data(), static_cast<size_t>(entry.size), length) !=
        zip_read::ok)
        return false;
    // The gzip member's tag with "-i" before its closing quote.
    char etag[entry_etag_text_size + 2];
    size_t tag_length = strlen(entry_etag);
    memcpy(etag, entry_etag, tag_length - 1);
    memcpy(etag + tag_length - 1, "-i\"", 4);
    rep.etag = etag;
    rep.coding = nullptr;
    rep.head = rep.tail = nullptr;
    rep.head_length = rep.tail_length = 0;
    rep.size = rep.file_length = static_cast<int64_t>(length);
    rep.takes_ranges = false;
    if (check_preconditions(request, rep.etag, rep.last_modified, now) == precondition::not_modified) {
        start_not_modified(answer, rep, now);
        return true;
    }
    start_file_answer(answer, rep, resolve(byte_range{}, rep.size), now);
    if (request.method == http_method::head) return true;
    answer.body = body_source::text;
    answer.body_text = reinterpret_cast<const char*>(inflated_entry.data());
    answer.body_length = rep.size;
    return true;
}

// The answer for the entry that the trailing path names in the archive open
// in the answer's stream. rep describes the whole file (with etag, its tag
// area, entry_etag_text_size bytes) and becomes the entry's description.
static void answer_entry(const request_record& request, const route_decision& decision, const server_config& config,
                         answer_record& answer, representation& rep, char* etag, time_t now) {
    gzip_frame frame;  // holds the framing bytes rep points at
    zip_entry entry;
    zip_lookup found = find_zip_entry(answer.file.fd.get(), rep.size, decision.trailing_path, entry);
    // A file that is no archive at all (a PDF, a page) is answered whole, as
    // the path's trimming found it.
    if (found == zip_lookup::not_archive && !begins_as_zip(answer.file.fd.get())) {
        answer_representation(request, decision, config, answer, rep, now);
        return;
    }
    // No such entry, or an archive that cannot be read (a damaged directory,
    // one over the bounds, a download still being written): readers ask for
    // optional files (epub.js for iBooks display options) and cope with a
    // 404, where the whole file would be a large download they cannot use.
    if (found != zip_lookup::found || !describe_entry(decision, entry, etag, frame, rep)) {
        answer_error(request, decision, config, answer, {404, "", "File not found."});
        return;
    }
    if (rep.coding != nullptr && !weights_take_gzip(request.accept_encoding)) {
        if (config.catalog && answer_inflated_entry(request, answer, entry, rep, etag, now)) return;
        answer_error(request, decision, config, answer,
                     {406, "Vary: Accept-Encoding", "This entry is sent gzip-coded only."});
        return;
    }
    answer_representation(request, decision, config, answer, rep, now);
}

void answer_file(const request_record& request, route_decision& decision, const server_config& config,
                 answer_record& answer) {
    // Everything said about the file comes from the descriptor that is sent.
    const struct stat& status = decision.file.status;
    char etag[entry_etag_text_size];
    format_etag(status, etag);
    time_t now = static_cast<time_t>(platform::wall_clock_seconds());
    representation rep;
    rep.type_name = decision.name;
    rep.content_policy = policy_for_name(rep.type_name);
    rep.file_length = rep.size = static_cast<int64_t>(status.st_size);
    rep.last_modified = shown_last_modified(status.st_mtime, now);
    rep.etag = etag;
    rep.takes_ranges = true;
    stream_adopt(answer.file, decision.file);
    if (entry_asked(decision, config)) {
        answer_entry(request, decision, config, answer, rep, etag, now);
        return;
    }
    answer_representation(request, decision, config, answer, rep, now);
}

void answer_error_text(const request_record& request, const route_decision& decision, const server_config& config,
                       answer_record& answer, const char* text) {
    int64_t text_length = static_cast<int64_t>(strlen(text));
    const byte_range& asked = request.range;
    // The text has no validator, so no If-Range can match it.
    bool honoured = !(asked.present && request.if_range != nullptr);
    resolved_range range = resolve(honoured ? asked : byte_range{}, text_length);
    if (range.fit == range_fit::unsatisfiable) {
        answer_unsatisfiable_range(request, decision, config, answer, text_length);
        return;
    }
    representation rep;
    // The text is the server's own, not a file's: it keeps its answer.
    rep.type_name = decision.name;
    rep.size = text_length;
    rep.last_modified = error_text_modified;
    start_file_answer(answer, rep, range, static_cast<time_t>(platform::wall_clock_seconds()));
    if (request.method == http_method::head) return;
    // The text is served like a file of its length: exactly the bytes the
    // header block announced, which resolve placed inside it.
    answer.body = body_source::text;
    answer.body_text = text + range.span.start;
    answer.body_length = range.span.length;
}

}  // namespace shelfd
