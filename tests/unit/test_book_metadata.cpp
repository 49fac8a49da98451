// Book metadata read from the book: EPUB 3 and EPUB 2 package documents, a
// comic's ComicInfo.xml and page list, natural order, and every broken book
// giving "no metadata" rather than a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalog/book_metadata.h"
#include "platform/unique_fd.h"
#include "deflate_writer.h"
#include "file/inflate.h"
#include "support.h"
#include "zip_builder.h"

using namespace shelfd;
using test_support::zip_item;

namespace {

uint32_t crc_of(const std::string& s) {
    return crc32_update(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A stored entry with its true CRC-32.
zip_item entry(const std::string& name, const std::string& data) {
    return {.name = name, .data = data, .crc32 = crc_of(data)};
}

// A deflated entry (literals in one fixed-Huffman block).
zip_item deflated(const std::string& name, const std::string& data) {
    test_support::deflate_writer d;
    d.literal_block(data, true);
    return {.name = name, .data = d.bytes(), .method = 8, .size = static_cast<int64_t>(data.size()), .crc32 = crc_of(data)};
}

const std::string container =
    "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
    "</container>";

const std::string epub3_opf = R"(<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="isbn">urn:isbn:9780000000001</dc:identifier>
    <dc:identifier id="uid">urn:uuid:0b5e1d1e-1111-4222-8333-444455556666</dc:identifier>
    <dc:title id="sub">A Subtitle</dc:title>
    <dc:title id="main">  The   Main
      Title </dc:title>
    <meta refines="#main" property="title-type">main</meta>
    <meta refines="#sub" property="title-type">subtitle</meta>
    <dc:creator id="ill">Ivy Illustrator</dc:creator>
    <meta refines="#ill" property="role" scheme="marc:relators">ill</meta>
    <dc:creator id="a1">Ada Author</dc:creator>
    <meta refines="#a1" property="role" scheme="marc:relators">aut</meta>
    <meta refines="#a1" property="file-as">Author, Ada</meta>
    <dc:creator>Bo Nobody</dc:creator>
    <dc:language>en-GB</dc:language>
    <dc:publisher>Small&#x85;&amp;&#9; Press&#x9F;</dc:publisher>
    <dc:date>2021-03-04</dc:date>
    <dc:description>&lt;p&gt;First &lt;b&gt;para&lt;/b&gt;.&lt;/p&gt;&lt;p&gt;Second&amp;nbsp;one &amp;amp; more.&lt;/p&gt;</dc:description>
    <dc:subject>Fiction</dc:subject>
    <dc:subject>Sea stories</dc:subject>
    <meta property="belongs-to-collection" id="c1">The Long Voyage</meta>
    <meta refines="#c1" property="collection-type">series</meta>
    <meta refines="#c1" property="group-position">2.0</meta>
    <meta name="calibre:series" content="Not this one"/>
  </metadata>
  <manifest>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="c" href="images/my%20cover.jpg#x" media-type="image/jpeg" properties="svg cover-image"/>
  </manifest>
</package>)";

const std::string epub2_opf = R"(<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://www.idpf.org/2007/opf" unique-identifier="BookId" version="2.0">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
    <dc:title>Old Style</dc:title>
    <dc:title>Second title</dc:title>
    <dc:contributor opf:role="edt">Ed Editor</dc:contributor>
    <dc:creator opf:role="aut" opf:file-as="Writer, Wanda">Wanda Writer</dc:creator>
    <dc:identifier opf:scheme="ISBN">9780000000002</dc:identifier>
    <dc:identifier id="BookId">calibre-id-7</dc:identifier>
    <dc:date opf:event="modification">2020-01-01</dc:date>
    <dc:date opf:event="publication">1999</dc:date>
    <meta name="calibre:series" content="Saga"/>
    <meta name="calibre:series_index" content="3"/>
    <meta name="cover" content="cover-img"/>
  </metadata>
  <manifest>
    <item id="cover-img" href="../Images/cover.png" media-type="image/png"/>
  </manifest>
</package>)";

class BookMetadataTest : public ::testing::Test {
protected:
    test_support::temp_dir dir{"shelfd-meta"};
    int serial = 0;

    std::string write(const std::vector<zip_item>& items) {
        return write_bytes(test_support::layout_zip(items).bytes());
    }
    std::string write_bytes(const std::string& bytes) {
        std::string path = dir / ("b" + std::to_string(serial++));
        test_support::write_file(path, bytes);
        return path;
    }
    book_metadata read(const std::string& path, book_format format) {
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        fstat(fd.get(), &st);
        return read_book_metadata(fd.get(), st.st_size, format);
    }
    bool pages(const std::string& path, std::vector<std::string>& out) {
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        fstat(fd.get(), &st);
        return list_comic_pages(fd.get(), st.st_size, out);
    }
};

std::string creators_text(const book_metadata& m) {
    std::string out;
    for (const book_creator& c : m.creators) out += c.name + "/" + c.file_as + "/" + c.role + ";";
    return out;
}

TEST_F(BookMetadataTest, ReadsAnEpub3PackageDocument) {
    book_metadata m = read(write({entry("mimetype", "application/epub+zip"), deflated("META-INF/container.xml", container),
                                  deflated("OEBPS/content.opf", epub3_opf), entry("OEBPS/images/my cover.jpg", "jpg")}),
                           book_format::epub);
    ASSERT_TRUE(m.from_book);
    EXPECT_EQ(m.title, "The Main Title");
    EXPECT_EQ(creators_text(m), "Ada Author/Author, Ada/aut;Bo Nobody//;Ivy Illustrator//ill;");
    EXPECT_EQ(m.identifier, "urn:uuid:0b5e1d1e-1111-4222-8333-444455556666");
    EXPECT_EQ(m.language, "en-GB");
    EXPECT_EQ(m.publisher, "Small & Press");
    EXPECT_EQ(m.date, "2021-03-04");
    EXPECT_EQ(m.description, "First para.\nSecond one & more.");
    EXPECT_EQ(m.subjects, (std::vector<std::string>{"Fiction", "Sea stories"}));
    EXPECT_EQ(m.series, "The Long Voyage");
    EXPECT_EQ(m.series_index, "2");
    EXPECT_EQ(m.cover_entry, "OEBPS/images/my cover.jpg");
}

TEST_F(BookMetadataTest, ReadsAnEpub2PackageDocument) {
    std::string root_container = container;
    root_container.replace(root_container.find("OEBPS/content.opf"), 17, "Text/book.opf");
    book_metadata m = read(write({entry("META-INF/container.xml", root_container), entry("Text/book.opf", epub2_opf),
                                  entry("Images/cover.png", "png")}),
                           book_format::epub);
    ASSERT_TRUE(m.from_book);
    EXPECT_EQ(m.title, "Old Style");
    EXPECT_EQ(creators_text(m), "Wanda Writer/Writer, Wanda/aut;Ed Editor//edt;");
    EXPECT_EQ(m.identifier, "calibre-id-7");
    EXPECT_EQ(m.date, "1999");
    EXPECT_EQ(m.series, "Saga");
    EXPECT_EQ(m.series_index, "3");
    EXPECT_EQ(m.cover_entry, "Images/cover.png");
}

TEST_F(BookMetadataTest, BrokenBooksGiveNoMetadata) {
    std::string bad_opf = epub3_opf;
    bad_opf.replace(bad_opf.find("</metadata>"), 11, "");
    std::string entity_opf = epub3_opf;
    entity_opf.replace(entity_opf.find("<package"), 0, "<!DOCTYPE package [<!ENTITY a \"aaaa\">]>");
    std::string other_root = "<html xmlns=\"http://www.idpf.org/2007/opf\"/>";
    zip_item encrypted = entry("OEBPS/content.opf", epub3_opf);
    encrypted.flags = 1;
    // Declares 100 bytes, inflates to 10 KiB.
    std::vector<test_support::deflate_token> tokens = {test_support::lit('<')};
    for (int i = 0; i < 40; i++) tokens.push_back(test_support::copy(258, 1));
    test_support::deflate_writer bomb;
    bomb.fixed_block(tokens, true);
    zip_item bomb_entry = {.name = "OEBPS/content.opf", .data = bomb.bytes(), .method = 8, .size = 100,
                           .crc32 = crc_of(std::string(100, '<'))};
    std::string whole = test_support::layout_zip({entry("META-INF/container.xml", container),
                                                  entry("OEBPS/content.opf", epub3_opf)})
                            .bytes();

    struct broken_case {
        const char* note;
        std::string bytes;
    };
    const std::vector<broken_case> cases = {
        {"not a ZIP", "just some text, not an archive at all"},
        {"no container", test_support::layout_zip({entry("OEBPS/content.opf", epub3_opf)}).bytes()},
        {"no package document", test_support::layout_zip({entry("META-INF/container.xml", container)}).bytes()},
        {"package not well-formed",
         test_support::layout_zip({entry("META-INF/container.xml", container), entry("OEBPS/content.opf", bad_opf)}).bytes()},
        {"package with an internal subset",
         test_support::layout_zip({entry("META-INF/container.xml", container), entry("OEBPS/content.opf", entity_opf)})
             .bytes()},
        {"not a package",
         test_support::layout_zip({entry("META-INF/container.xml", container), entry("OEBPS/content.opf", other_root)})
             .bytes()},
        {"encrypted package", test_support::layout_zip({entry("META-INF/container.xml", container), encrypted}).bytes()},
        {"inflate bomb", test_support::layout_zip({entry("META-INF/container.xml", container), bomb_entry}).bytes()},
        {"cut archive", whole.substr(0, whole.size() / 2)},
    };
    for (const broken_case& c : cases) {
        book_metadata m = read(write_bytes(c.bytes), book_format::epub);
        EXPECT_FALSE(m.from_book) << c.note;
        EXPECT_EQ(m.title, "") << c.note;
    }
    EXPECT_FALSE(read(write_bytes(whole), book_format::pdf).from_book);
    EXPECT_TRUE(read(write_bytes(whole), book_format::epub).from_book);
}

TEST_F(BookMetadataTest, ReadsAComicWithItsPages) {
    const std::string info = R"(<?xml version="1.0"?>
<ComicInfo xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <Title>The Heist</Title><Series>Night City</Series><Number>7</Number>
  <Summary>Two &lt;i&gt;thieves&lt;/i&gt;.</Summary>
  <Year>2019</Year><Month>3</Month><Day>7</Day><LanguageISO>fr</LanguageISO>
  <Writer>Wren Writer, Will Words</Writer><Penciller>Pia Pencil</Penciller><Colorist>Cal Color</Colorist>
  <CoverArtist>Cora Cover</CoverArtist><Editor>Eda Edit</Editor><Publisher>Ink House</Publisher>
  <Genre>Crime, Noir</Genre><PageCount>99</PageCount><Manga>YesAndRightToLeft</Manga>
  <Pages><Page Image="0" Type="InnerCover"/><Page Image="2" Type="FrontCover"/></Pages>
</ComicInfo>)";
    std::string path = write({entry("page10.jpg", "j"), entry("Page2.PNG", "p"), entry("__MACOSX/._page1.jpg", "x"),
                              entry("sub/.hidden.jpg", "h"), entry(".git/x.png", "h"), entry("page1.jpeg", "j"),
                              entry("notes.txt", "t"), deflated("ComicInfo.xml", info), entry("extra/page3.webp", "w")});
    book_metadata m = read(path, book_format::cbz);
    ASSERT_TRUE(m.from_book);
    EXPECT_EQ(m.title, "The Heist");
    EXPECT_EQ(m.series, "Night City");
    EXPECT_EQ(m.series_index, "7");
    EXPECT_EQ(m.description, "Two thieves.");
    EXPECT_EQ(m.date, "2019-03-07");
    EXPECT_EQ(m.language, "fr");
    EXPECT_EQ(m.publisher, "Ink House");
    EXPECT_EQ(creators_text(m),
              "Wren Writer//aut;Will Words//aut;Pia Pencil//art;Cal Color//clr;Cora Cover//cov;Eda Edit//edt;");
    EXPECT_EQ(m.subjects, (std::vector<std::string>{"Crime", "Noir"}));
    EXPECT_TRUE(m.manga);
    // The page count is the archive's, not ComicInfo's claim.
    EXPECT_EQ(m.page_count, 4u);
    std::vector<std::string> list;
    ASSERT_TRUE(pages(path, list));
    EXPECT_EQ(list, (std::vector<std::string>{"extra/page3.webp", "page1.jpeg", "Page2.PNG", "page10.jpg"}));
    EXPECT_EQ(m.cover_entry, "Page2.PNG");  // the FrontCover's index into that list

    // Without ComicInfo: the file name names it, the first page is its cover.
    std::string plain = write({entry("b/2.jpg", "2"), entry("b/10.jpg", "10"), entry("b/", "")});
    book_metadata p = read(plain, book_format::cbz);
    EXPECT_FALSE(p.from_book);
    EXPECT_EQ(p.cover_entry, "b/2.jpg");
    EXPECT_EQ(p.page_count, 2u);
    // A broken ComicInfo is as none; a name listed twice is no page.
    std::string broken = write({entry("ComicInfo.xml", "<ComicInfo><Title>x</ComicInfo>"), entry("1.jpg", "1"),
                                entry("2.jpg", "2"), entry("2.jpg", "2")});
    book_metadata b = read(broken, book_format::cbz);
    EXPECT_FALSE(b.from_book);
    EXPECT_EQ(b.page_count, 1u);
    EXPECT_FALSE(pages(write_bytes("not a zip"), list));
    EXPECT_TRUE(list.empty());
}

TEST(NaturalCompare, OrdersNumbersByValueAndCaseInsensitively) {
    // Each row sorted: every earlier name compares below every later one.
    const std::vector<std::vector<std::string>> rows = {
        {"page1", "page2", "page10", "page100"},
        {"a", "A1", "a01", "a1", "a2", "a10b", "a10c", "b"},
        {"Chapter 9", "chapter 10", "Chapter 10 part 2"},
        {"", "0", "00", "01", "1", "x"},  // equal numbers: bytes decide
        {"v1.2.9", "v1.2.10", "v1.10.0"},
        {"ABC", "abc"},  // equal but for case: bytes decide
        {"a 1", "a!1", "a1", "a_1", "á"},
        {"99999999999999999999999", "100000000000000000000000"},
    };
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); i++) {
            EXPECT_EQ(natural_compare(row[i], row[i]), 0) << row[i];
            for (size_t j = i + 1; j < row.size(); j++) {
                EXPECT_LT(natural_compare(row[i], row[j]), 0) << row[i] << " < " << row[j];
                EXPECT_GT(natural_compare(row[j], row[i]), 0) << row[j] << " > " << row[i];
            }
        }
    }
}

TEST(NaturalCompare, IsAStrictWeakOrderOverMixedNames) {
    // Sorting with a comparator that is not a strict weak order is undefined;
    // check transitivity over every triple of a mixed set.
    std::vector<std::string> names = {"a", "a0", "a00", "a1", "a01", "a9", "a10", "A1", "a_", "a-", "a ", "a1b", "a1B",
                                      "a01b", "1", "01", "10", "x", "X", "", "\xC3\xA9", "a.1", "a.10", "9a", "09a"};
    for (const auto& a : names)
        for (const auto& b : names)
            for (const auto& c : names)
                if (natural_compare(a, b) < 0 && natural_compare(b, c) < 0) {
                    EXPECT_LT(natural_compare(a, c), 0) << a << " " << b << " " << c;
                }
}

}  // namespace
