#include "catalog/book_metadata.h"

#include <algorithm>

#include "content/xml_reader.h"
#include "file/zip_archive.h"

namespace shelfd {

namespace {

constexpr std::string_view opf_namespace = "http://www.idpf.org/2007/opf";
constexpr std::string_view dc_namespace = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view container_namespace = "urn:oasis:names:tc:opendocument:xmlns:container";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_ascii_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ends_with_ascii_text(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && same_ascii_text(s.substr(s.size() - suffix.size()), suffix);
}

// Cuts s to at most max bytes at a character boundary (s is valid UTF-8).
void cut_text(std::string& s, size_t max) {
    if (s.size() <= max) return;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
    s.resize(end);
}

// Bytes of the control character (C0, DEL or C1) at text[i], or 0. The
// text is valid UTF-8 (the XML reader's): a C1 character is 0xC2 and a
// byte of 0x80 to 0x9F.
size_t control_at(std::string_view text, size_t i) {
    unsigned char u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7F) return 1;
    if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return 2;
    return 0;
}

// One line of text: white space runs (and control characters) as one
// space, none at either end.
std::string one_line(std::string_view text) {
    std::string out;
    bool space = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        size_t control = control_at(text, i);
        if (c == ' ' || control != 0) {
            space = !out.empty();
            i += control > 1 ? control - 1 : 0;
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    cut_text(out, book_text_max);
    return out;
}

// The HTML entities that descriptions carry once their markup has been
// unescaped by the XML reader (the markup was escaped as text).
struct html_entity {
    std::string_view name;
    std::string_view text;
};
constexpr html_entity html_entities[] = {{"amp", "&"},  {"lt", "<"},         {"gt", ">"},
                                         {"quot", "\""}, {"apos", "'"},      {"#39", "'"},
                                         {"nbsp", " "}, {"mdash", "\u2014"}, {"ndash", "\u2013"},
                                         {"hellip", "\u2026"}, {"rsquo", "\u2019"}, {"lsquo", "\u2018"},
                                         {"rdquo", "\u201D"}, {"ldquo", "\u201C"}};

// Element names after which a description's plain text starts a new line.
bool breaks_line(std::string_view tag) {
    size_t end = 0;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '>' && tag[end] != '/' && tag[end] != '\t' &&
           tag[end] != '\n')
        end++;
    std::string_view name = tag.substr(0, end);
    for (std::string_view block : {"p", "br", "div", "li", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "blockquote"})
        if (same_ascii_text(name, block)) return true;
    return false;
}

// A description as plain text: tags left out (block elements as line
// breaks), the common HTML entities replaced, white space runs as one space,
// blank lines folded, lines trimmed.
std::string plain_text(std::string_view text) {
    std::string flat;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '<') {
            size_t end = text.find('>', i);
            if (end == std::string_view::npos) break;  // a cut tag: the rest is markup
            std::string_view tag = text.substr(i + 1, end - i - 1);
            if (!tag.empty() && tag[0] == '/') tag.remove_prefix(1);
            if (breaks_line(tag)) flat += '\n';
            i = end + 1;
        } else if (c == '&') {
            // The longest entity name is short: look no further for its ";".
            size_t end = text.substr(0, i + 10 < text.size() ? i + 10 : text.size()).find(';', i);
            bool known = false;
            if (end != std::string_view::npos) {
                std::string_view name = text.substr(i + 1, end - i - 1);
                for (const html_entity& e : html_entities)
                    if (name == e.name) {
                        flat += e.text;
                        known = true;
                    }
            }
            if (known) {
                i = end + 1;
            } else {
                flat += c;
                i++;
            }
        } else {
            flat += c;
            i++;
        }
    }
    // Lines trimmed, runs of spaces as one, at most one blank line... none:
    // paragraphs are separated by one line feed.
    std::string out;
    bool space = false, line = false;
    for (size_t i = 0; i < flat.size(); i++) {
        char c = flat[i];
        if (c == '\n') {
            line = !out.empty();
            space = false;
            continue;
        }
        size_t control = control_at(flat, i);
        if (c == ' ' || control != 0) {
            space = !out.empty();
            i += control > 1 ? control - 1 : 0;
            continue;
        }
        if (line) out += '\n';
        else if (space) out += ' ';
        line = space = false;
        out += c;
    }
    cut_text(out, book_text_max);
    return out;
}

// Reads the entry named name into text, at most book_document_max bytes.
bool read_document(int fd, int64_t size, const std::string& name, std::string& text) {
    zip_entry entry;
    if (find_zip_entry(fd, size, name.c_str(), entry) != zip_lookup::found) return false;
    if (entry.size < 0 || entry.size > static_cast<int64_t>(book_document_max)) return false;
    text.resize(static_cast<size_t>(entry.size));
    size_t length = 0;
    if (read_zip_entry(fd, entry, reinterpret_cast<unsigned char*>(text.data()), text.size(), length) != zip_read::ok)
        return false;
    text.resize(length);
    return true;
}

bool read_xml(int fd, int64_t size, const std::string& name, xml_document& document) {
    std::string text;
    return read_document(fd, size, name, text) && parse_xml(text, document) == xml_status::ok;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The archive entry an href of the package document names: the href
// without its fragment or query, percent-decoded, taken relative to the
// folder of the package document (base, its entry name), with "." and ".."
// resolved. "" when it leaves the archive, is absolute or names no valid
// entry.
std::string resolve_href(std::string_view base, std::string_view href) {
    size_t cut = href.find_first_of("#?");
    if (cut != std::string_view::npos) href = href.substr(0, cut);
    if (href.empty() || href[0] == '/' || href.find("://") != std::string_view::npos) return "";
    std::string decoded;
    for (size_t i = 0; i < href.size(); i++) {
        if (href[i] == '%' && i + 2 < href.size() && hex_value(href[i + 1]) >= 0 && hex_value(href[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(href[i + 1]) * 16 + hex_value(href[i + 2]));
            i += 2;
        } else {
            decoded += href[i];
        }
    }
    size_t slash = base.rfind('/');
    std::string joined = slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash + 1));
    joined += decoded;
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        size_t end = rest.find('/');
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    if (!zip_name_valid(out.data(), out.size())) return "";
    return out;
}

bool entry_exists(int fd, int64_t size, const std::string& name) {
    zip_entry entry;
    return !name.empty() && find_zip_entry(fd, size, name.c_str(), entry) == zip_lookup::found;
}

// A series position as written, "2.0" as "2".
std::string series_position(std::string_view text) {
    std::string out = one_line(text);
    size_t dot = out.find('.');
    if (dot != std::string::npos && dot > 0 && out.find_first_not_of('0', dot + 1) == std::string::npos &&
        out.find_first_not_of("0123456789") == dot)
        out.resize(dot);
    return out;
}

bool is_author(const book_creator& c) { return c.role.empty() || c.role == "aut"; }

// Authors first, each group in document order.
void order_creators(std::vector<book_creator>& creators) {
    std::vector<book_creator> ordered;
    ordered.reserve(creators.size());
    for (const book_creator& c : creators)
        if (is_author(c)) ordered.push_back(c);
    for (const book_creator& c : creators)
        if (!is_author(c)) ordered.push_back(c);
    creators = std::move(ordered);
}

// The value of a run of at most 9 ASCII digits, or -1.
long small_number(std::string_view s) {
    if (s.empty() || s.size() > 9) return -1;
    long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The package document's metadata: the whole EPUB 2 and 3 reading.
struct refinement {
    std::string_view id;        // the refined element's id, without "#"
    std::string_view property;  // "role", "file-as", "title-type", ...
    const xml_element* meta;
};

bool read_package(const xml_document& doc, const std::string& opf_name, int fd, int64_t size, book_metadata& out) {
    const xml_element& root = doc.elements[0];
    if (root.local != "package" || root.ns != opf_namespace) return false;
    const std::string* unique_id = xml_attribute_value(root, "", "unique-identifier");

    // EPUB 3 meta elements refining others, and EPUB 2 name/content pairs.
    std::vector<refinement> refinements;
    std::string calibre_series, calibre_index, cover_id;
    for (const xml_element& e : doc.elements) {
        if (e.ns != opf_namespace || e.local != "meta") continue;
        const std::string* property = xml_attribute_value(e, "", "property");
        const std::string* refines = xml_attribute_value(e, "", "refines");
        if (property != nullptr && refines != nullptr && !refines->empty() && (*refines)[0] == '#')
            refinements.push_back({std::string_view(*refines).substr(1), *property, &e});
        const std::string* name = xml_attribute_value(e, "", "name");
        const std::string* content = xml_attribute_value(e, "", "content");
        if (name == nullptr || content == nullptr) continue;
        if (*name == "calibre:series" && calibre_series.empty()) calibre_series = one_line(*content);
        if (*name == "calibre:series_index" && calibre_index.empty()) calibre_index = series_position(*content);
        if (*name == "cover" && cover_id.empty()) cover_id = *content;
    }
    // Sorted by id and property (document order kept among equals), so
    // that each look-up is a binary search: a package document may hold
    // tens of thousands of elements.
    auto before = [](const refinement& a, const refinement& b) {
        return a.id != b.id ? a.id < b.id : a.property < b.property;
    };
    std::stable_sort(refinements.begin(), refinements.end(), before);
    auto refined = [&](const xml_element& e, std::string_view property) -> std::string {
        const std::string* id = xml_attribute_value(e, "", "id");
        if (id == nullptr) return "";
        refinement key{*id, property, nullptr};
        auto found = std::lower_bound(refinements.begin(), refinements.end(), key, before);
        if (found == refinements.end() || found->id != key.id || found->property != property) return "";
        return one_line(xml_text(doc, *found->meta));
    };

    const xml_element* title = nullptr;
    const xml_element* identifier = nullptr;
    const xml_element* date = nullptr;
    bool identifier_unique = false, date_publication = false;
    for (const xml_element& e : doc.elements) {
        if (e.ns != dc_namespace) continue;
        std::string_view text = xml_text(doc, e);
        if (e.local == "title") {
            if (title == nullptr || (refined(e, "title-type") == "main" && refined(*title, "title-type") != "main"))
                title = &e;
        } else if (e.local == "creator" || e.local == "contributor") {
            if (out.creators.size() == book_list_max) continue;
            book_creator c;
            c.name = one_line(text);
            if (c.name.empty()) continue;
            c.role = refined(e, "role");
            if (c.role.empty()) {
                const std::string* role = xml_attribute_value(e, opf_namespace, "role");
                if (role != nullptr) c.role = one_line(*role);
            }
            if (c.role.empty() && e.local == "contributor") c.role = "ctb";
            c.file_as = refined(e, "file-as");
            if (c.file_as.empty()) {
                const std::string* file_as = xml_attribute_value(e, opf_namespace, "file-as");
                if (file_as != nullptr) c.file_as = one_line(*file_as);
            }
            out.creators.push_back(std::move(c));
        } else if (e.local == "language") {
            if (out.language.empty()) out.language = one_line(text);
        } else if (e.local == "identifier") {
            // The one unique-identifier names, else the first.
            const std::string* id = xml_attribute_value(e, "", "id");
            bool unique = unique_id != nullptr && id != nullptr && *id == *unique_id;
            if (identifier == nullptr || (unique && !identifier_unique)) {
                identifier = &e;
                identifier_unique = unique;
            }
        } else if (e.local == "publisher") {
            if (out.publisher.empty()) out.publisher = one_line(text);
        } else if (e.local == "date") {
            // EPUB 2 may give several events: the publication's, else the first.
            const std::string* event = xml_attribute_value(e, opf_namespace, "event");
            bool publication = event == nullptr || *event == "publication";
            if (date == nullptr || (publication && !date_publication)) {
                date = &e;
                date_publication = publication;
            }
        } else if (e.local == "description") {
            if (out.description.empty()) out.description = plain_text(text);
        } else if (e.local == "subject") {
            std::string subject = one_line(text);
            if (!subject.empty() && out.subjects.size() < book_list_max) out.subjects.push_back(std::move(subject));
        }
    }
    if (title != nullptr) out.title = one_line(xml_text(doc, *title));
    if (identifier != nullptr) out.identifier = one_line(xml_text(doc, *identifier));
    if (date != nullptr) out.date = one_line(xml_text(doc, *date));
    order_creators(out.creators);

    // Series: an EPUB 3 collection of type series (or of no type), else calibre's.
    for (const xml_element& e : doc.elements) {
        if (e.ns != opf_namespace || e.local != "meta") continue;
        const std::string* property = xml_attribute_value(e, "", "property");
        if (property == nullptr || *property != "belongs-to-collection") continue;
        std::string type = refined(e, "collection-type");
        if (!type.empty() && type != "series") continue;
        std::string name = one_line(xml_text(doc, e));
        if (name.empty()) continue;
        out.series = name;
        out.series_index = series_position(refined(e, "group-position"));
        break;
    }
    if (out.series.empty() && !calibre_series.empty()) {
        out.series = calibre_series;
        out.series_index = calibre_index;
    }

    // Cover: the EPUB 3 cover-image item, else the EPUB 2 cover meta's item.
    const xml_element* cover = nullptr;
    for (const xml_element& e : doc.elements) {
        if (e.ns != opf_namespace || e.local != "item") continue;
        const std::string* properties = xml_attribute_value(e, "", "properties");
        if (properties != nullptr) {
            std::string_view rest = *properties;
            while (!rest.empty()) {
                size_t end = rest.find(' ');
                if (rest.substr(0, end) == "cover-image") cover = &e;
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
        }
        if (cover != nullptr) break;
    }
    if (cover == nullptr && !cover_id.empty()) {
        for (const xml_element& e : doc.elements) {
            const std::string* id = xml_attribute_value(e, "", "id");
            if (e.ns == opf_namespace && e.local == "item" && id != nullptr && *id == cover_id) {
                cover = &e;
                break;
            }
        }
    }
    if (cover != nullptr) {
        const std::string* href = xml_attribute_value(*cover, "", "href");
        if (href != nullptr) {
            std::string entry = resolve_href(opf_name, *href);
            if (entry_exists(fd, size, entry)) out.cover_entry = entry;
        }
    }
    return true;
}

book_metadata read_epub(int fd, int64_t size) {
    book_metadata out;
    xml_document doc;
    if (!read_xml(fd, size, "META-INF/container.xml", doc)) return out;
    // The first rootfile of the package document's type; else the first.
    std::string opf_name;
    for (const xml_element& e : doc.elements) {
        if (e.local != "rootfile" || e.ns != container_namespace) continue;
        const std::string* path = xml_attribute_value(e, "", "full-path");
        const std::string* type = xml_attribute_value(e, "", "media-type");
        if (path == nullptr) continue;
        if (type != nullptr && *type == "application/oebps-package+xml") {
            opf_name = *path;
            break;
        }
        if (opf_name.empty()) opf_name = *path;
    }
    if (opf_name.empty() || !read_xml(fd, size, opf_name, doc)) return out;
    if (!read_package(doc, opf_name, fd, size, out)) return book_metadata{};
    out.from_book = true;
    return out;
}

bool is_image_name(std::string_view name) {
    for (std::string_view extension : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif", ".bmp"})
        if (ends_with_ascii_text(name, extension)) return true;
    return false;
}

// Skipped in a comic's page list: anything in __MACOSX/ (resource forks)
// and hidden files or folders.
bool is_hidden_path(std::string_view name) {
    if (name.substr(0, 9) == "__MACOSX/") return true;
    size_t start = 0;
    for (;;) {
        if (start < name.size() && name[start] == '.') return true;
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

struct comic_listing {
    std::vector<std::string> pages;
    std::string comic_info;  // the entry name of ComicInfo.xml at the top, or ""
};

void collect_comic_entry(void* context, const char* name, size_t length) {
    comic_listing& listing = *static_cast<comic_listing*>(context);
    std::string_view entry(name, length);
    if (same_ascii_text(entry, "ComicInfo.xml") && listing.comic_info.empty()) listing.comic_info = entry;
    if (is_image_name(entry) && !is_hidden_path(entry)) listing.pages.emplace_back(entry);
}

bool list_comic(int fd, int64_t size, comic_listing& listing) {
    if (!list_zip_entries(fd, size, collect_comic_entry, &listing)) {
        listing = comic_listing{};
        return false;
    }
    std::vector<std::string>& pages = listing.pages;
    std::sort(pages.begin(), pages.end(),
              [](const std::string& a, const std::string& b) { return natural_compare(a, b) < 0; });
    // A name listed twice cannot be served (the reader finds neither): leave it out.
    std::vector<std::string> kept;
    kept.reserve(pages.size());
    for (size_t i = 0; i < pages.size(); i++) {
        bool twice = (i > 0 && pages[i] == pages[i - 1]) || (i + 1 < pages.size() && pages[i] == pages[i + 1]);
        if (!twice) kept.push_back(std::move(pages[i]));
    }
    pages = std::move(kept);
    return true;
}

// "Alice, Bob" as two names.
void add_comic_creators(std::string_view text, const char* role, std::vector<book_creator>& creators) {
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string name = one_line(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (!name.empty() && creators.size() < book_list_max) creators.push_back({name, "", role});
    }
}

book_metadata read_comic(int fd, int64_t size) {
    book_metadata out;
    comic_listing listing;
    if (!list_comic(fd, size, listing)) return out;
    out.page_count = listing.pages.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(listing.pages.size());
    std::string cover = listing.pages.empty() ? std::string() : listing.pages[0];
    xml_document doc;
    if (listing.comic_info.empty() || !read_xml(fd, size, listing.comic_info, doc) ||
        doc.elements[0].local != "ComicInfo") {
        // Without its metadata a comic's title is its file name; what the
        // archive itself says (its pages, its cover) still holds.
        out.cover_entry = cover;
        out.from_book = false;
        return out;
    }
    // The ComicInfo fields are the root's children; the creator fields take
    // comma-separated names.
    struct creator_field {
        std::string_view element;
        const char* role;
    };
    static constexpr creator_field creator_fields[] = {{"Writer", "aut"},  {"Penciller", "art"},   {"Inker", "art"},
                                                       {"Colorist", "clr"}, {"Letterer", "ill"},   {"CoverArtist", "cov"},
                                                       {"Editor", "edt"}};
    std::string year, month, day;
    bool pages_seen = false;
    for (const xml_element& e : doc.elements) {
        if (e.depth != 1) continue;
        std::string_view text = xml_text(doc, e);
        const std::string_view name = e.local;
        if (name == "Title") out.title = one_line(text);
        else if (name == "Series") out.series = one_line(text);
        else if (name == "Number") out.series_index = series_position(text);
        else if (name == "Summary") out.description = plain_text(text);
        else if (name == "Publisher") out.publisher = one_line(text);
        else if (name == "LanguageISO") out.language = one_line(text);
        else if (name == "Year") year = one_line(text);
        else if (name == "Month") month = one_line(text);
        else if (name == "Day") day = one_line(text);
        else if (name == "Manga") out.manga = text == "Yes" || text == "YesAndRightToLeft";
        else if (name == "Genre" || name == "Tags") {
            std::string_view rest = text;
            while (!rest.empty()) {
                size_t comma = rest.find(',');
                std::string subject = one_line(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                if (!subject.empty() && out.subjects.size() < book_list_max) out.subjects.push_back(std::move(subject));
            }
        } else if (name == "Pages" && !pages_seen) {
            // The FrontCover page's Image is an index into the page list.
            // The first Pages only; its elements follow it in the list.
            pages_seen = true;
            for (size_t at = static_cast<size_t>(&e - doc.elements.data()) + 1;
                 at < doc.elements.size() && doc.elements[at].depth > e.depth; at++) {
                const xml_element& page = doc.elements[at];
                if (page.depth != 2 || page.local != "Page") continue;
                const std::string* type = xml_attribute_value(page, "", "Type");
                const std::string* image = xml_attribute_value(page, "", "Image");
                if (type == nullptr || image == nullptr || *type != "FrontCover") continue;
                long index = small_number(*image);
                if (index < 0) continue;
                if (static_cast<size_t>(index) < listing.pages.size()) cover = listing.pages[static_cast<size_t>(index)];
                break;
            }
        } else {
            for (const creator_field& field : creator_fields)
                if (name == field.element) add_comic_creators(text, field.role, out.creators);
        }
    }
    order_creators(out.creators);
    // A date as far as it is known: "2019", "2019-03", "2019-03-07".
    long year_number = year.size() == 4 ? small_number(year) : -1;
    long month_number = month.size() <= 2 ? small_number(month) : -1;
    long day_number = day.size() <= 2 ? small_number(day) : -1;
    if (year_number >= 0) {
        out.date = year;
        if (month_number >= 1 && month_number <= 12) {
            out.date += month.size() == 1 ? "-0" + month : "-" + month;
            if (day_number >= 1 && day_number <= 31) out.date += day.size() == 1 ? "-0" + day : "-" + day;
        }
    }
    out.cover_entry = cover;
    out.from_book = true;
    return out;
}

}  // namespace

book_metadata read_book_metadata(int fd, int64_t size, book_format format) {
    if (format == book_format::epub) return read_epub(fd, size);
    if (format == book_format::cbz) return read_comic(fd, size);
    return {};
}

bool list_comic_pages(int fd, int64_t size, std::vector<std::string>& pages) {
    comic_listing listing;
    bool ok = list_comic(fd, size, listing);
    pages = std::move(listing.pages);
    return ok;
}

int natural_compare(std::string_view a, std::string_view b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Numbers by value: leading zeros skipped, then the longer run is
            // larger, else the first differing digit decides.
            while (i < a.size() && a[i] == '0') i++;
            while (j < b.size() && b[j] == '0') j++;
            size_t a_end = i, b_end = j;
            while (a_end < a.size() && digit(a[a_end])) a_end++;
            while (b_end < b.size() && digit(b[b_end])) b_end++;
            if (a_end - i != b_end - j) return a_end - i < b_end - j ? -1 : 1;
            for (; i < a_end; i++, j++)
                if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
            continue;
        }
        unsigned char x = static_cast<unsigned char>(ascii_lower(a[i])), y = static_cast<unsigned char>(ascii_lower(b[j]));
        if (x != y) return x < y ? -1 : 1;
        i++;
        j++;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    int bytes = a.compare(b);
    return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

}  // namespace shelfd
