#include "catalog/feed_writer.h"

#include <cstdio>
#include <cstring>

#include "catalog/feed_text.h"
#include "content/type_table.h"
#include "core/calendar.h"

namespace shelfd {

// Link relations of the catalog formats, written exactly as they are
// registered: readers find a book's file, its cover, a comic's pages and the
// order facet by comparing these names byte for byte.
constexpr const char* acquisition_rel = "http://opds-spec.org/acquisition/open-access";
constexpr const char* image_rel = "http://opds-spec.org/image";
constexpr const char* thumbnail_rel = "http://opds-spec.org/image/thumbnail";
constexpr const char* stream_rel = "http://vaemendis.net/opds-pse/stream";
constexpr const char* facet_rel = "http://opds-spec.org/facet";

const char* feed_content_type(const feed_page& page) {
    if (page.format == feed_format::json) return opds_json_type;
    return page.acquisition || page.search ? atom_acquisition_type : atom_navigation_type;
}

void append_rfc3339(std::string& out, int64_t t_ns) {
    int64_t seconds = t_ns / 1000000000;
    if (t_ns < 0 && seconds * 1000000000 != t_ns) seconds--;
    int64_t days = seconds / seconds_per_day;
    int64_t rest = seconds % seconds_per_day;
    if (rest < 0) {
        rest += seconds_per_day;
        days--;
    }
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    if (year < 0) year = 0;
    if (year > 9999) year = 9999;
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
             static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    out += text;
}

// Appends a query value form-encoded (blanks as "+").
static void append_query_value(std::string& out, std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    for (char byte : value) {
        unsigned char c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("-._~", c)) {
            out += byte;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

std::string feed_query(const feed_page& page, feed_format format, listing_order order, uint32_t number) {
    std::string query = format == feed_format::json ? "opds2" : "opds";
    if (page.search) {
        query += "&q=";
        append_query_value(query, page.terms);
    }
    if (order == listing_order::newest) query += "&order=newest";
    if (number > 0) query += "&page=" + std::to_string(number);
    return query;
}

static std::string folder_url(const feed_page& page, std::string_view folder) {
    std::string url = page.base;
    append_url_path(url, folder);
    return url;
}

static std::string feed_url(const feed_page& page, feed_format format, listing_order order, uint32_t number) {
    return folder_url(page, page.folder) + "?" + feed_query(page, format, order, number);
}

// The folder's URL with the top folder's: the parent folder's path, or
// false for the top.
static bool parent_folder(std::string_view folder, std::string_view* parent) {
    if (folder.empty()) return false;
    size_t slash = folder.substr(0, folder.size() - 1).rfind('/');
    *parent = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash + 1);
    return true;
}

static std::string book_url(const feed_page& page, const listed_entry& entry) {
    std::string url = folder_url(page, page.folder);
    append_url_path(url, entry.name);
    return url;
}

// The last segment of a folder path ("b" of "a/b/"), "" for the top.
static std::string_view folder_name(std::string_view folder) {
    if (folder.empty()) return {};
    std::string_view inner = folder.substr(0, folder.size() - 1);
    size_t slash = inner.rfind('/');
    return slash == std::string_view::npos ? inner : inner.substr(slash + 1);
}

static std::string_view last_segment(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The title a book is shown with: its own, else its file name without the
// extension.
static std::string_view book_title(const feed_item& item) {
    if (item.metadata.from_book && !item.metadata.title.empty()) return item.metadata.title;
    std::string_view name = last_segment(item.entry->name);
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

static std::string feed_title(const feed_page& page) {
    std::string title;
    std::string_view name = folder_name(page.folder);
    title = name.empty() ? "Library" : std::string(name);
    if (page.search) title = "Search for \"" + page.terms + "\" in " + title;
    if (page.order == listing_order::newest) title += " (newest first)";
    return title;
}

// A URI scheme followed by ":" and no blank: an identifier that can stand
// as an Atom id and a JSON URI as it is.
static bool looks_like_uri(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    for (size_t i = 0; i < colon; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                 c == '-' || c == '.'));
        if (!ok) return false;
    }
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || strchr("\"<>\\^`{|}", c))
            return false;
    return true;
}

// The stable id of a book: its own identifier where it is a URI, else one
// made from its path below the data directory.
static std::string book_id(const feed_page& page, const feed_item& item) {
    if (item.metadata.from_book && looks_like_uri(item.metadata.identifier)) return item.metadata.identifier;
    std::string id = "urn:shelfd:book:";
    append_url_path(id, page.folder);
    append_url_path(id, item.entry->name);
    return id;
}

static std::string folder_id(std::string_view folder) {
    std::string id = "urn:shelfd:folder:";
    append_url_path(id, folder);
    return id;
}

// A language tag of the form the schemas take ("en", "pt-BR").
static bool language_is_tag(std::string_view tag) {
    size_t run = 0, runs = 0;
    for (size_t i = 0; i <= tag.size(); i++) {
        if (i == tag.size() || tag[i] == '-') {
            if (run == 0 || run > 8 || (runs == 0 && (run < 2 || run > 3))) return false;
            run = 0;
            runs++;
            continue;
        }
        char c = tag[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(runs > 0 && c >= '0' && c <= '9')) return false;
        run++;
    }
    return !tag.empty();
}

// The YYYY-MM-DD at the start of a date, or "" when it has none.
static std::string_view full_date(std::string_view date) {
    if (date.size() < 10) return {};
    for (size_t i = 0; i < 10; i++) {
        bool digit = date[i] >= '0' && date[i] <= '9';
        if ((i == 4 || i == 7) ? date[i] != '-' : !digit) return {};
    }
    return date.substr(0, 10);
}

const char* image_type(std::string_view name) {
    std::string text(name);
    char encodings[encodings_buffer_size];
    const char* type = resolve_content_type(text.c_str(), encodings).type;
    return strncmp(type, "image/", 6) == 0 && strchr(type, '%') == nullptr ? type : "image/jpeg";
}

// A series position that can stand as a JSON number as it is: digits, and
// at most one "." between digits ("2", "1.5").
static bool is_json_number(std::string_view text) {
    if (text.empty() || text.size() > 12 || text[0] == '.' || text.back() == '.') return false;
    if (text.size() > 1 && text[0] == '0' && text[1] != '.') return false;
    int dots = 0;
    for (char c : text) {
        if (c == '.') {
            dots++;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots <= 1;
}

static bool is_author(const book_creator& creator) {
    return creator.role.empty() || creator.role == "aut";
}

// ---- Atom ----------------------------------------------------------------

static void xml_link(std::string& out, std::string_view rel, std::string_view href, std::string_view type,
                     const char* more = "") {
    out += "<link rel=\"";
    append_xml_text(out, rel);
    out += "\" href=\"";
    append_xml_text(out, href);
    out += "\" type=\"";
    append_xml_text(out, type);
    out += '"';
    out += more;
    out += "/>\n";
}

static void xml_element(std::string& out, const char* name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    append_xml_text(out, text);
    out += "</";
    out += name;
    out += ">\n";
}

static void atom_book_entry(std::string& out, const feed_page& page, const feed_item& item) {
    const listed_entry& entry = *item.entry;
    const book_metadata& meta = item.metadata;
    out += "<entry>\n";
    xml_element(out, "title", book_title(item));
    xml_element(out, "id", book_id(page, item));
    out += "<updated>";
    append_rfc3339(out, entry.mtime_ns);
    out += "</updated>\n";
    for (const book_creator& creator : meta.creators) {
        if (!is_author(creator)) continue;
        out += "<author>";
        xml_element(out, "name", creator.name);
        out += "</author>\n";
    }
    for (const book_creator& creator : meta.creators) {
        if (is_author(creator)) continue;
        out += "<contributor>";
        xml_element(out, "name", creator.name);
        out += "</contributor>\n";
    }
    if (!meta.language.empty()) xml_element(out, "dc:language", meta.language);
    if (!meta.identifier.empty()) xml_element(out, "dc:identifier", meta.identifier);
    if (!meta.publisher.empty()) xml_element(out, "dc:publisher", meta.publisher);
    if (!meta.date.empty()) xml_element(out, "dc:issued", meta.date);
    for (const std::string& subject : meta.subjects) {
        out += "<category term=\"";
        append_xml_text(out, subject);
        out += "\" label=\"";
        append_xml_text(out, subject);
        out += "\"/>\n";
    }
    if (!meta.series.empty()) {
        out += "<category scheme=\"urn:shelfd:series\" term=\"";
        append_xml_text(out, meta.series);
        out += "\" label=\"";
        std::string label = meta.series;
        if (!meta.series_index.empty()) label += " #" + meta.series_index;
        append_xml_text(out, label);
        out += "\"/>\n";
    }
    if (!meta.description.empty()) {
        out += "<summary type=\"text\">";
        append_xml_text(out, meta.description);
        out += "</summary>\n";
    }
    std::string url = book_url(page, entry);
    if (!meta.cover_entry.empty()) {
        std::string cover = url + "/";
        append_url_path(cover, meta.cover_entry);
        const char* type = image_type(meta.cover_entry);
        xml_link(out, image_rel, cover, type);
        xml_link(out, thumbnail_rel, cover, type);
    }
    char length[48];
    snprintf(length, sizeof length, " length=\"%lld\"", static_cast<long long>(entry.size));
    xml_link(out, acquisition_rel, url, entry.type, length);
    if (item.page_count > 0) {
        char count[48];
        snprintf(count, sizeof count, " pse:count=\"%u\"", item.page_count);
        std::string pages = url + "?" + page_query_key + "={pageNumber}";
        xml_link(out, stream_rel, pages, item.page_type, count);
    }
    out += "</entry>\n";
}

static void atom_folder_entry(std::string& out, const feed_page& page, const listed_entry& entry) {
    std::string path = page.folder + entry.name + "/";
    out += "<entry>\n";
    xml_element(out, "title", entry.name);
    xml_element(out, "id", folder_id(path));
    out += "<updated>";
    append_rfc3339(out, entry.mtime_ns);
    out += "</updated>\n";
    xml_link(out, "subsection", folder_url(page, path) + "?opds", atom_navigation_type);
    out += "<content type=\"text\">Folder</content>\n";
    out += "</entry>\n";
}

void write_atom_feed(std::string& out, const feed_page& page, const std::vector<feed_item>& items) {
    const char* self_type = feed_content_type(page);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\" "
           "xmlns:opds=\"http://opds-spec.org/2010/catalog\" "
           "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\" "
           "xmlns:pse=\"http://vaemendis.net/opds-pse/ns\">\n";
    std::string id = folder_id(page.folder);
    if (page.search) {
        id += "?q=";
        append_query_value(id, page.terms);
    }
    xml_element(out, "id", id);
    xml_element(out, "title", feed_title(page));
    if (page.search_cut) xml_element(out, "subtitle", "The search stopped at its limit: more books may match.");
    out += "<updated>";
    append_rfc3339(out, page.updated_ns);
    out += "</updated>\n<author><name>shelfd</name></author>\n";

    const page_span& span = page.span;
    xml_link(out, "self", feed_url(page, feed_format::atom, page.order, span.page > 1 ? span.page : 0), self_type);
    xml_link(out, "start", page.base + "?opds", atom_navigation_type);
    std::string_view parent;
    if (page.search) {
        xml_link(out, "up", folder_url(page, page.folder) + "?opds", atom_navigation_type);
    } else if (parent_folder(page.folder, &parent)) {
        xml_link(out, "up", folder_url(page, parent) + "?opds", atom_navigation_type);
    }
    xml_link(out, "search", folder_url(page, page.folder) + "?opds-search", opensearch_type);
    xml_link(out, "alternate", feed_url(page, feed_format::json, page.order, span.page > 1 ? span.page : 0),
             opds_json_type);
    if (span.pages > 1) {
        xml_link(out, "first", feed_url(page, feed_format::atom, page.order, 1), self_type);
        if (span.page > 1) xml_link(out, "previous", feed_url(page, feed_format::atom, page.order, span.page - 1), self_type);
        if (span.page < span.pages)
            xml_link(out, "next", feed_url(page, feed_format::atom, page.order, span.page + 1), self_type);
        xml_link(out, "last", feed_url(page, feed_format::atom, page.order, span.pages), self_type);
    }
    if (page.acquisition || page.search) {
        // The two orders as one facet group.
        for (listing_order order : {listing_order::by_name, listing_order::newest}) {
            std::string more = " title=\"";
            more += order == listing_order::newest ? "Newest first" : "By name";
            more += "\" opds:facetGroup=\"Order\"";
            if (order == page.order) more += " opds:activeFacet=\"true\"";
            xml_link(out, facet_rel, feed_url(page, feed_format::atom, order, 0), self_type, more.c_str());
        }
    }
    out += "<opensearch:totalResults>" + std::to_string(page.total) + "</opensearch:totalResults>\n";
    out += "<opensearch:itemsPerPage>" + std::to_string(catalog_page_size) + "</opensearch:itemsPerPage>\n";
    out += "<opensearch:startIndex>" + std::to_string(span.first + 1) + "</opensearch:startIndex>\n";
    for (const feed_item& item : items) {
        if (item.entry->folder) {
            atom_folder_entry(out, page, *item.entry);
        } else {
            atom_book_entry(out, page, item);
        }
    }
    out += "</feed>\n";
}

// ---- JSON ----------------------------------------------------------------

static void json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_text(out, text);
    out += '"';
}

// Appends {"rel":..,"href":..,"type":..} and more members (",..." text).
static void json_link(std::string& out, std::string_view rel, std::string_view href, std::string_view type,
                      std::string_view more = {}) {
    out += "{\"rel\":";
    json_string(out, rel);
    out += ",\"href\":";
    json_string(out, href);
    out += ",\"type\":";
    json_string(out, type);
    out += more;
    out += '}';
}

static void json_publication(std::string& out, const feed_page& page, const feed_item& item) {
    const listed_entry& entry = *item.entry;
    const book_metadata& meta = item.metadata;
    out += "{\"metadata\":{\"@type\":\"http://schema.org/Book\",\"title\":";
    json_string(out, book_title(item));
    out += ",\"identifier\":";
    json_string(out, book_id(page, item));
    out += ",\"modified\":\"";
    append_rfc3339(out, entry.mtime_ns);
    out += '"';
    bool first = true;
    for (const book_creator& creator : meta.creators) {
        if (!is_author(creator)) continue;
        out += first ? ",\"author\":[" : ",";
        first = false;
        out += "{\"name\":";
        json_string(out, creator.name);
        if (!creator.file_as.empty()) {
            out += ",\"sortAs\":";
            json_string(out, creator.file_as);
        }
        out += '}';
    }
    if (!first) out += ']';
    first = true;
    for (const book_creator& creator : meta.creators) {
        if (is_author(creator)) continue;
        out += first ? ",\"contributor\":[" : ",";
        first = false;
        out += "{\"name\":";
        json_string(out, creator.name);
        out += ",\"role\":";
        json_string(out, creator.role);
        out += '}';
    }
    if (!first) out += ']';
    if (language_is_tag(meta.language)) {
        out += ",\"language\":";
        json_string(out, meta.language);
    }
    if (!meta.publisher.empty()) {
        out += ",\"publisher\":";
        json_string(out, meta.publisher);
    }
    std::string_view published = full_date(meta.date);
    if (!published.empty()) {
        out += ",\"published\":";
        json_string(out, published);
    }
    if (!meta.description.empty()) {
        out += ",\"description\":";
        json_string(out, meta.description);
    }
    if (!meta.subjects.empty()) {
        out += ",\"subject\":[";
        for (size_t i = 0; i < meta.subjects.size(); i++) {
            if (i > 0) out += ',';
            json_string(out, meta.subjects[i]);
        }
        out += ']';
    }
    if (!meta.series.empty()) {
        out += ",\"belongsTo\":{\"series\":[{\"name\":";
        json_string(out, meta.series);
        if (is_json_number(meta.series_index)) out += ",\"position\":" + meta.series_index;
        out += "}]}";
    }
    if (item.page_count > 0) out += ",\"numberOfPages\":" + std::to_string(item.page_count);
    out += "},\"links\":[";
    std::string url = book_url(page, entry);
    json_link(out, acquisition_rel, url, entry.type, ",\"length\":" + std::to_string(entry.size));
    if (item.page_count > 0) {
        std::string pages = url + "?" + page_query_key + "={pageNumber}";
        out += ',';
        json_link(out, stream_rel, pages, item.page_type,
                  ",\"templated\":true,\"properties\":{\"numberOfItems\":" + std::to_string(item.page_count) + "}");
    }
    out += ']';
    if (!meta.cover_entry.empty()) {
        std::string cover = url + "/";
        append_url_path(cover, meta.cover_entry);
        out += ",\"images\":[{\"href\":";
        json_string(out, cover);
        out += ",\"type\":";
        json_string(out, image_type(meta.cover_entry));
        out += "}]";
    }
    out += '}';
}

void write_json_feed(std::string& out, const feed_page& page, const std::vector<feed_item>& items) {
    const page_span& span = page.span;
    out += "{\"metadata\":{\"title\":";
    json_string(out, feed_title(page));
    out += ",\"modified\":\"";
    append_rfc3339(out, page.updated_ns);
    out += "\",\"numberOfItems\":" + std::to_string(page.total) +
           ",\"itemsPerPage\":" + std::to_string(catalog_page_size) +
           ",\"currentPage\":" + std::to_string(span.page) + "},\"links\":[";
    json_link(out, "self", feed_url(page, feed_format::json, page.order, span.page > 1 ? span.page : 0),
              opds_json_type);
    out += ',';
    json_link(out, "start", page.base + "?opds2", opds_json_type);
    std::string_view parent;
    if (page.search) {
        out += ',';
        json_link(out, "up", folder_url(page, page.folder) + "?opds2", opds_json_type);
    } else if (parent_folder(page.folder, &parent)) {
        out += ',';
        json_link(out, "up", folder_url(page, parent) + "?opds2", opds_json_type);
    }
    out += ',';
    json_link(out, "search", folder_url(page, page.folder) + "?opds2&q={searchTerms}", opds_json_type,
              ",\"templated\":true");
    out += ',';
    json_link(out, "alternate", feed_url(page, feed_format::atom, page.order, span.page > 1 ? span.page : 0),
              feed_content_type(feed_page{feed_format::atom, {}, {}, {}, page.search, {}, false, {}, 0,
                                          page.acquisition, 0}));
    if (span.pages > 1) {
        out += ',';
        json_link(out, "first", feed_url(page, feed_format::json, page.order, 1), opds_json_type);
        if (span.page > 1) {
            out += ',';
            json_link(out, "previous", feed_url(page, feed_format::json, page.order, span.page - 1), opds_json_type);
        }
        if (span.page < span.pages) {
            out += ',';
            json_link(out, "next", feed_url(page, feed_format::json, page.order, span.page + 1), opds_json_type);
        }
        out += ',';
        json_link(out, "last", feed_url(page, feed_format::json, page.order, span.pages), opds_json_type);
    }
    out += ']';
    bool any_folder = false, any_book = false;
    for (const feed_item& item : items) (item.entry->folder ? any_folder : any_book) = true;
    if (any_folder) {
        out += ",\"navigation\":[";
        bool first = true;
        for (const feed_item& item : items) {
            if (!item.entry->folder) continue;
            if (!first) out += ',';
            first = false;
            std::string path = page.folder + item.entry->name + "/";
            out += "{\"href\":";
            json_string(out, folder_url(page, path) + "?opds2");
            out += ",\"title\":";
            json_string(out, item.entry->name);
            out += ",\"type\":\"application/opds+json\",\"rel\":\"subsection\"}";
        }
        out += ']';
    }
    if (page.acquisition || page.search) {
        out += ",\"facets\":[{\"metadata\":{\"title\":\"Order\"},\"links\":[";
        for (listing_order order : {listing_order::by_name, listing_order::newest}) {
            if (order == listing_order::newest) out += ',';
            out += "{\"href\":";
            json_string(out, feed_url(page, feed_format::json, order, 0));
            out += ",\"type\":\"application/opds+json\",\"title\":";
            out += order == listing_order::newest ? "\"Newest first\"" : "\"By name\"";
            if (order == page.order) out += ",\"rel\":\"self\"";
            out += '}';
        }
        out += "]}]";
    }
    // A feed must hold a navigation or publications, neither of them empty:
    // an empty folder, or a search that found nothing, leads back to the
    // top of the library.
    if (!any_book && !any_folder) {
        out += ",\"navigation\":[{\"href\":";
        json_string(out, page.base + "?opds2");
        out += ",\"title\":\"Library\",\"type\":\"application/opds+json\",\"rel\":\"start\"}]";
    }
    if (any_book) {
        out += ",\"publications\":[";
        bool first = true;
        for (const feed_item& item : items) {
            if (item.entry->folder) continue;
            if (!first) out += ',';
            first = false;
            json_publication(out, page, item);
        }
        out += ']';
    }
    out += "}\n";
}

void write_opensearch_description(std::string& out, const feed_page& page) {
    std::string folder = folder_url(page, page.folder);
    std::string_view name = folder_name(page.folder);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
           "<ShortName>Books</ShortName>\n";
    xml_element(out, "Description",
                "Search the books in " + (name.empty() ? std::string("the library") : std::string(name)) +
                    " and its folders by title, author, series and file name");
    out += "<InputEncoding>UTF-8</InputEncoding>\n<OutputEncoding>UTF-8</OutputEncoding>\n";
    out += "<Url type=\"";
    out += atom_acquisition_type;
    out += "\" template=\"";
    append_xml_text(out, folder + "?opds&q={searchTerms}");
    out += "\"/>\n<Url type=\"application/opds+json\" template=\"";
    append_xml_text(out, folder + "?opds2&q={searchTerms}");
    out += "\"/>\n</OpenSearchDescription>\n";
}

}  // namespace shelfd
