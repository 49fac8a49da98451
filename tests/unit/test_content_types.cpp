// Content types and encodings from file names, and the tables behind them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "content/type_table.h"

using namespace shelfd;

namespace {

const char* const html_type = "text/html; charset=%s";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct resolve_case {
    std::string name;
    std::string type;
    std::string encodings;
    const char* note;
};

// Resolves name with an oversized, pre-filled buffer so that a write past
// the 500 bytes or a missing NUL shows up.
struct resolved {
    std::string type;
    bool fallback;
    std::string encodings;
    bool terminated;
    bool overran;
};

constexpr size_t guard_size = 100;

resolved resolve(const std::string& name) {
    std::vector<char> buffer(encodings_buffer_size + guard_size, 'X');
    std::string copy = name;
    resolved_type found = resolve_content_type(copy.c_str(), buffer.data());
    EXPECT_EQ(copy, name) << "the name was modified";
    resolved out;
    out.type = found.type != nullptr ? found.type : "(null)";
    out.fallback = found.fallback;
    const void* nul = memchr(buffer.data(), '\0', encodings_buffer_size);
    out.terminated = nul != nullptr;
    out.encodings = out.terminated ? std::string(buffer.data()) : std::string();
    out.overran = false;
    for (size_t i = encodings_buffer_size; i < buffer.size(); i++)
        if (buffer[i] != 'X') out.overran = true;
    return out;
}

void check_cases(const std::vector<resolve_case>& cases) {
    for (const resolve_case& c : cases) {
        resolved r = resolve(c.name);
        EXPECT_EQ(r.type, c.type) << "name \"" << c.name << "\": " << c.note;
        EXPECT_TRUE(r.terminated) << "name \"" << c.name << "\"";
        EXPECT_EQ(r.encodings, c.encodings) << "name \"" << c.name << "\": " << c.note;
        EXPECT_FALSE(r.overran) << "name \"" << c.name << "\"";
    }
}

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; i++) out += piece;
    return out;
}

// "gzip,gzip,...": count names joined with commas.
std::string gzip_list(int count) {
    std::string out;
    for (int i = 0; i < count; i++) out += i == 0 ? "gzip" : ",gzip";
    return out;
}

TEST(ContentTypes, NamesAndEncodings) {
    check_cases({
        {"index.html", html_type, "", "plain html"},
        {"INDEX.HTML", html_type, "", "extension case is ignored"},
        {"a.HtM", html_type, "", "mixed case, short form"},
        {"notes.txt", "text/plain; charset=%s", "", "txt keeps its charset format"},
        {"/a.txt", "text/plain; charset=%s", "", "the text response's fixed name"},
        {"readme.asc", "text/plain", "", "asc has no charset"},
        {"README", html_type, "", "no dot: default"},
        {"file.", html_type, "", "empty extension: default"},
        {"", html_type, "", "empty name"},
        {".", html_type, "", "only a dot"},
        {"archive.Z", html_type, "compress", "encoding; nothing left to decide the type"},
        {"archive.z", html_type, "compress", "encoding extension case is ignored"},
        {"a.GZ", html_type, "gzip", "upper-case gz"},
        {".gz", html_type, "gzip", "dot at the very start"},
        {"gz", html_type, "", "no dot: not an encoding"},
        {"a.gz.Z", html_type, "gzip,compress", "encodings in name order"},
        {"book.html.gz", html_type, "gzip", "type behind one encoding"},
        {"book.html.gz.gz", html_type, "gzip,gzip", "the same encoding twice"},
        {"data.tar.gz.uu", "application/x-tar", "gzip,x-uuencode", "two encodings, then the type"},
        {"DATA.TAR.GZ.UU", "application/x-tar", "gzip,x-uuencode", "all upper case"},
        {"a.gz.tar", "application/x-tar", "", "an encoding left of the type is not peeled"},
        {"a.gzip", html_type, "", "an encoding name is not an extension"},
        {"dir.d/file", html_type, "", "extension d/file matches nothing"},
        {"dir.tar/file.gz", html_type, "gzip", "after the encoding the extension is tar/file"},
        {"dir.d/page.html", html_type, "", "directory dots do not matter when the file has one"},
        {"pics/image.jpeg", "image/jpeg", "", "directory part and jpeg"},
        {"image.jpe", "image/jpeg", "", "jpe"},
        {"image.jp", html_type, "", "a prefix of a stored extension is no match"},
        {"image.jpegx", html_type, "", "a stored extension is no prefix match either"},
        {"x.a", "application/octet-stream", "", "the first extension in sorted order"},
        {"X.ZIP", "application/zip", "", "the last extension in sorted order, upper case"},
        {"x.t", "application/x-troff", "", "one-letter extension"},
        {"x.\xe9t", html_type, "", "non-ASCII byte in the extension"},
        {"x._", html_type, "", "byte between the upper- and lower-case letters"},
        {"x.tar.gz.", html_type, "", "empty last extension stops the peeling"},
        {"x..gz", html_type, "gzip", "empty extension before the encoding"},
        {"logo.svgz", "image/svg+xml", "gzip", "a compressed SVG says its encoding"},
        {"LOGO.SvgZ", "image/svg+xml", "gzip", "whatever the case"},
        {"logo.svgz.uu", "image/svg+xml", "gzip,x-uuencode", "its encoding comes first"},
        {"logo.svg", "image/svg+xml", "", "a plain SVG has none"},
        {"svgz", html_type, "", "no dot: no type, no encoding"},
        {"book.html" + repeat(".gz", 150), html_type, gzip_list(100),
         "the type is found behind any number of encodings"},
    });
}

// The answer's policy depends on whether a row typed the name or the
// fallback did, which gives the same text/html as the html rows.
TEST(ContentTypes, FallbackIsToldApartFromTheHtmlRows) {
    struct fallback_case {
        const char* name;
        bool fallback;
    } cases[] = {
        {"NOTES", true},         {"notes.qqq", true},      {"file.", true},       {"notes.gz", true},
        {"dir.d/file", true},    {"x.tar.gz.", true},      {"", true},            {"image.jp", true},
        {"index.html", false},   {"INDEX.HTM", false},     {"book.html.gz", false}, {"notes.txt", false},
        {"logo.svgz", false},    {"data.tar.gz.uu", false},
    };
    for (const fallback_case& c : cases) {
        resolved r = resolve(c.name);
        EXPECT_EQ(r.fallback, c.fallback) << "name \"" << c.name << "\"";
        if (c.fallback) {
            EXPECT_EQ(r.type, html_type) << "name \"" << c.name << "\"";
        }
    }
}

struct type_case {
    const char* ext;
    const char* type;
};

// One extension of every content type of the table, which also samples
// every family.
const std::vector<type_case>& one_extension_per_type() {
    static const std::vector<type_case> cases = {
        {"ez", "application/andrew-inset"},
        {"tsp", "application/dsptype"},
        {"hqx", "application/mac-binhex40"},
        {"cpt", "application/mac-compactpro"},
        {"mml", "application/mathml+xml"},
        {"doc", "application/msword"},
        {"so", "application/octet-stream"},
        {"oda", "application/oda"},
        {"pdf", "application/pdf"},
        {"ps", "application/postscript"},
        {"rdf", "application/rdf+xml"},
        {"rss", "application/rss+xml"},
        {"smil", "application/smil"},
        {"mif", "application/vnd.mif"},
        {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"sxc", "application/vnd.sun.xml.calc"},
        {"stc", "application/vnd.sun.xml.calc.template"},
        {"sxd", "application/vnd.sun.xml.draw"},
        {"std", "application/vnd.sun.xml.draw.template"},
        {"sxi", "application/vnd.sun.xml.impress"},
        {"sti", "application/vnd.sun.xml.impress.template"},
        {"sxm", "application/vnd.sun.xml.math"},
        {"sxw", "application/vnd.sun.xml.writer"},
        {"sxg", "application/vnd.sun.xml.writer.global"},
        {"stw", "application/vnd.sun.xml.writer.template"},
        {"wbxml", "application/vnd.wap.wbxml"},
        {"wmlc", "application/vnd.wap.wmlc"},
        {"wmlsc", "application/vnd.wap.wmlscriptc"},
        {"aab", "application/x-authorware-bin"},
        {"aam", "application/x-authorware-map"},
        {"aas", "application/x-authorware-seg"},
        {"bcpio", "application/x-bcpio"},
        {"vcd", "application/x-cdlink"},
        {"pgn", "application/x-chess-pgn"},
        {"cpio", "application/x-cpio"},
        {"csh", "application/x-csh"},
        {"fgd", "application/x-director"},
        {"dvi", "application/x-dvi"},
        {"spl", "application/x-futuresplash"},
        {"gtar", "application/x-gtar"},
        {"hdf", "application/x-hdf"},
        {"iv", "application/x-inventor"},
        {"jar", "application/x-java-archive"},
        {"class", "application/x-java-vm"},
        {"js", "application/x-javascript"},
        {"skt", "application/x-koan"},
        {"latex", "application/x-latex"},
        {"wmd", "application/x-ms-wmd"},
        {"wmz", "application/x-ms-wmz"},
        {"nc", "application/x-netcdf"},
        {"pac", "application/x-ns-proxy-autoconfig"},
        {"ogg", "application/x-ogg"},
        {"crl", "application/x-pkcs7-crl"},
        {"sh", "application/x-sh"},
        {"shar", "application/x-shar"},
        {"swf", "application/x-shockwave-flash"},
        {"sit", "application/x-stuffit"},
        {"sv4cpio", "application/x-sv4cpio"},
        {"sv4crc", "application/x-sv4crc"},
        {"tar", "application/x-tar"},
        {"tcl", "application/x-tcl"},
        {"tex", "application/x-tex"},
        {"texinfo", "application/x-texinfo"},
        {"tr", "application/x-troff"},
        {"man", "application/x-troff-man"},
        {"me", "application/x-troff-me"},
        {"ms", "application/x-troff-ms"},
        {"ustar", "application/x-ustar"},
        {"wsrc", "application/x-wais-source"},
        {"crt", "application/x-x509-ca-cert"},
        {"xhtml", "application/xhtml+xml"},
        {"zip", "application/zip"},
        {"snd", "audio/basic"},
        {"midi", "audio/midi"},
        {"mpga", "audio/mpeg"},
        {"aiff", "audio/x-aiff"},
        {"m3u", "audio/x-mpegurl"},
        {"wax", "audio/x-ms-wax"},
        {"wma", "audio/x-ms-wma"},
        {"rm", "audio/x-pn-realaudio"},
        {"rpm", "audio/x-pn-realaudio-plugin"},
        {"ra", "audio/x-realaudio"},
        {"wav", "audio/x-wav"},
        {"pdb", "chemical/x-pdb"},
        {"xyz", "chemical/x-xyz"},
        {"bmp", "image/bmp"},
        {"gif", "image/gif"},
        {"ief", "image/ief"},
        {"jpg", "image/jpeg"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"tiff", "image/tiff"},
        {"djvu", "image/vnd.djvu"},
        {"wbmp", "image/vnd.wap.wbmp"},
        {"ras", "image/x-cmu-raster"},
        {"fhc", "image/x-freehand"},
        {"pnm", "image/x-portable-anymap"},
        {"pbm", "image/x-portable-bitmap"},
        {"pgm", "image/x-portable-graymap"},
        {"ppm", "image/x-portable-pixmap"},
        {"rgb", "image/x-rgb"},
        {"xbm", "image/x-xbitmap"},
        {"xpm", "image/x-xpixmap"},
        {"xwd", "image/x-xwindowdump"},
        {"mime", "message/rfc822"},
        {"igs", "model/iges"},
        {"silo", "model/mesh"},
        {"wrl", "model/vrml"},
        {"css", "text/css"},
        {"html", "text/html; charset=%s"},
        {"asc", "text/plain"},
        {"txt", "text/plain; charset=%s"},
        {"rtx", "text/richtext"},
        {"rtf", "text/rtf"},
        {"sgml", "text/sgml"},
        {"tsv", "text/tab-separated-values"},
        {"wml", "text/vnd.wap.wml"},
        {"wmls", "text/vnd.wap.wmlscript"},
        {"etx", "text/x-setext"},
        {"xsl", "text/xml"},
        {"mp4", "video/mp4"},
        {"mpg", "video/mpeg"},
        {"qt", "video/quicktime"},
        {"mxu", "video/vnd.mpegurl"},
        {"asx", "video/x-ms-asf"},
        {"wm", "video/x-ms-wm"},
        {"wmv", "video/x-ms-wmv"},
        {"wmx", "video/x-ms-wmx"},
        {"wvx", "video/x-ms-wvx"},
        {"avi", "video/x-msvideo"},
        {"vx", "video/x-rad-screenplay"},
        {"mv", "video/x-sgi-movie"},
        {"ice", "x-conference/x-cooltalk"},
        // Today's book, web, font and audio files.
        {"epub", "application/epub+zip"},
        {"opf", "application/oebps-package+xml"},
        {"ncx", "application/x-dtbncx+xml"},
        {"mjs", "text/javascript"},
        {"wasm", "application/wasm"},
        {"json", "application/json"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"m4b", "audio/mp4"},
        {"opus", "audio/ogg"},
        {"webm", "video/webm"},
        {"cbz", "application/vnd.comicbook+zip"},
        {"cbr", "application/vnd.comicbook-rar"},
        {"fb2", "application/x-fictionbook+xml"},
        {"mobi", "application/x-mobipocket-ebook"},
        {"azw3", "application/vnd.amazon.ebook"},
        // More that readers meet: video, audio, notes, documents, comics.
        {"m4v", "video/x-m4v"},
        {"mkv", "video/matroska"},
        {"flac", "audio/flac"},
        {"aac", "audio/aac"},
        {"md", "text/markdown; charset=%s"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"cb7", "application/x-cb7"},
        {"cbt", "application/x-cbt"},
    };
    return cases;
}

TEST(ContentTypes, EveryContentType) {
    for (const type_case& c : one_extension_per_type()) {
        std::string name = std::string("file.") + c.ext;
        resolved r = resolve(name);
        EXPECT_EQ(r.type, c.type) << "extension " << c.ext;
        EXPECT_EQ(r.encodings, "") << "extension " << c.ext;
    }
}

// The binary search must find every row, whatever its place in the table,
// in lower and in upper case.
TEST(ContentTypes, EveryRowIsFound) {
    for (const type_entry& row : type_table) {
        std::string upper(row.ext);
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const std::string& ext : {std::string(row.ext), upper}) {
            resolved r = resolve("dir/name." + ext + ".gz");
            EXPECT_EQ(r.type, row.type) << "extension " << ext;
            EXPECT_EQ(r.encodings, row.ext == "svgz" ? "gzip,gzip" : "gzip") << "extension " << ext;
            // One byte more or less must miss unless that is itself a row.
            for (const std::string& near : {ext + "q", ext.substr(0, ext.size() - 1)}) {
                bool stored = false;
                for (const type_entry& other : type_table)
                    if (equal_ignoring_case(other.ext, near)) stored = true;
                if (!stored) {
                    EXPECT_EQ(resolve("x." + near).type, html_type) << "extension " << near;
                }
            }
        }
    }
}

// The lookup searches the type table by halves and hands out a row's type
// as a C string: the rows must be sorted and unique in the order the search
// compares them, and each type must end in a NUL.
TEST(ContentTypes, Tables) {
    std::vector<std::pair<std::string, std::string>> encodings;
    for (const type_entry& row : encoding_table) {
        encodings.emplace_back(row.ext, row.type);
        EXPECT_EQ(row.type.data()[row.type.size()], '\0') << row.ext;
    }
    const std::vector<std::pair<std::string, std::string>> expected_encodings = {
        {"Z", "compress"}, {"gz", "gzip"}, {"uu", "x-uuencode"}};
    EXPECT_EQ(encodings, expected_encodings) << "in byte order";

    std::set<std::string> types;
    for (size_t i = 0; i < type_table.size(); i++) {
        const type_entry& row = type_table[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " " << row.ext);
        // Strictly ascending byte order: sorted, and no extension twice.
        if (i > 0) {
            EXPECT_LT(type_table[i - 1].ext, row.ext);
        }
        EXPECT_GT(row.ext.size(), 0u);
        // Lower-case letters and digits only, so that byte order is also the
        // case-insensitive order of the search.
        for (char c : row.ext) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        EXPECT_GT(row.type.size(), 0u);
        EXPECT_EQ(row.type.data()[row.type.size()], '\0');
        EXPECT_EQ(row.type.find('\0'), std::string_view::npos);
        for (const type_entry& encoding : encoding_table)
            EXPECT_FALSE(equal_ignoring_case(row.ext, encoding.ext));
        // Only the charset formats hold a "%", and exactly one "%s".
        bool is_format = row.ext == "htm" || row.ext == "html" || row.ext == "txt" || row.ext == "md";
        size_t percent = row.type.find('%');
        if (is_format) {
            ASSERT_NE(percent, std::string_view::npos);
            EXPECT_EQ(row.type.substr(percent), "%s");
        } else {
            EXPECT_EQ(percent, std::string_view::npos);
        }
        types.insert(std::string(row.type));
    }
    // Every type of the table is one that EveryContentType finds, and no
    // other.
    std::set<std::string> known;
    for (const type_case& c : one_extension_per_type()) known.insert(c.type);
    EXPECT_EQ(types, known);
}

// The checks that guard the tables at compile time compare bytes: an
// upper-case extension sorts before every lower-case one, a prefix before
// its longer forms, and a repeated extension is no order at all.
TEST(ContentTypes, CompileTimeChecksOfTheRows) {
    constexpr type_entry upper_first[] = {{"Z", ""}, {"gz", ""}};
    constexpr type_entry lower_first[] = {{"gz", ""}, {"Z", ""}};
    constexpr type_entry prefix_first[] = {{"mp", ""}, {"mp3", ""}, {"mp4", ""}};
    constexpr type_entry longer_first[] = {{"mp3", ""}, {"mp", ""}};
    constexpr type_entry repeated[] = {{"a", ""}, {"b", ""}, {"b", ""}};
    constexpr type_entry single[] = {{"x", ""}};
    static_assert(rows_are_sorted(upper_first));
    static_assert(!rows_are_sorted(lower_first));
    static_assert(rows_are_sorted(prefix_first));
    static_assert(!rows_are_sorted(longer_first));
    static_assert(!rows_are_sorted(repeated));
    static_assert(rows_are_sorted(single));

    constexpr type_entry lower_case[] = {{"a1", ""}, {"zip", ""}, {"09", ""}};
    constexpr type_entry with_upper[] = {{"a", ""}, {"Zip", ""}};
    constexpr type_entry with_dot[] = {{"tar.gz", ""}};
    constexpr type_entry with_high_byte[] = {{"\xe9t", ""}};
    static_assert(extensions_are_lower_case(lower_case));
    static_assert(!extensions_are_lower_case(with_upper));
    static_assert(!extensions_are_lower_case(with_dot));
    static_assert(!extensions_are_lower_case(with_high_byte));
}

// Long runs of encoding extensions: only the 100 rightmost are reported, the
// text stays within 499 bytes, and a name that would not fit is skipped.
TEST(ContentTypes, ManyEncodings) {
    check_cases({
        {"a" + repeat(".gz", 100), html_type, gzip_list(100),
         "100 gzip names fill exactly 499 bytes"},
        {"a.Z" + repeat(".gz", 300), html_type, gzip_list(100),
         "only the 100 rightmost are reported; compress is dropped"},
        {"a" + repeat(".gz", 99) + ".Z", html_type, gzip_list(99),
         "compress no longer fits after 99 gzip (494 bytes)"},
        {"a" + repeat(".gz", 98) + ".uu.gz", html_type, gzip_list(99),
         "x-uuencode is skipped, the shorter gzip after it still fits"},
        {"a" + repeat(".gz", 98) + ".Z.gz", html_type, gzip_list(98) + ",compress",
         "compress fits (498 bytes), the last gzip no longer does"},
    });

    resolved r = resolve(repeat(".uu", 200));
    EXPECT_EQ(r.encodings.size(), 45u * 11 - 1) << "45 x-uuencode names fit";
    EXPECT_FALSE(r.overran);

    for (int count : {1, 99, 100, 101, 250, 1000}) {
        resolved any = resolve("f" + repeat(".Gz.uU.z", count));
        EXPECT_TRUE(any.terminated) << count;
        EXPECT_LE(any.encodings.size(), 499u) << count;
        EXPECT_FALSE(any.overran) << count;
    }
}

}  // namespace

// Answers put the charset into a type by replacing its "%s": no type may hold
// any other "%".
TEST(ContentTypeTable, TypesHoldAtMostOnePercentS) {
    for (const type_entry& row : type_table) {
        std::string type(row.type);
        size_t first = type.find('%');
        if (first == std::string::npos) continue;
        EXPECT_EQ(type.compare(first, 2, "%s"), 0) << type;
        EXPECT_EQ(type.find('%', first + 1), std::string::npos) << type;
    }
}
