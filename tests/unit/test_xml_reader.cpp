// The XML reader: what it reads (names resolved to namespaces, attributes,
// text with references, CDATA, line ends, encodings) and what it refuses
// (documents that are not well-formed, DTDs, unknown entities, the limits).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/xml_reader.h"
#include "xml_status_name.h"

using namespace shelfd;

namespace {

// One line per element: depth-indented "{ns}local a={ns}name=value ... |text|".
std::string dump(const xml_document& doc) {
    std::string out;
    for (const xml_element& e : doc.elements) {
        out += std::string(e.depth, ' ') + "{" + e.ns + "}" + e.local;
        for (const xml_attribute& a : e.attributes) out += " {" + a.ns + "}" + a.local + "=" + a.value;
        out += " |" + std::string(xml_text(doc, e)) + "|\n";
    }
    return out;
}

TEST(XmlReader, ReadsWellFormedDocuments) {
    struct read_case {
        const char* note;
        std::string xml;
        std::string expected;
    };
    const std::vector<read_case> cases = {
        {"namespaces by prefix and default",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<package xmlns=\"urn:o\" xmlns:dc=\"urn:d\" version=\"3.0\"><metadata xmlns:opf=\"urn:o\">"
         "<dc:title id=\"t\" opf:file-as=\"T\">A</dc:title><meta refines=\"#t\">main</meta></metadata></package>",
         "{urn:o}package {}version=3.0 |Amain|\n"
         " {urn:o}metadata |Amain|\n"
         "  {urn:d}title {}id=t {urn:o}file-as=T |A|\n"
         "  {urn:o}meta {}refines=#t |main|\n"},
        {"a prefix redeclared inside, and out of scope again",
         "<a xmlns:p=\"urn:1\"><p:b xmlns:p=\"urn:2\"/><p:c/></a>",
         "{}a ||\n {urn:2}b ||\n {urn:1}c ||\n"},
        {"default namespace undeclared; xml: prefix",
         "<a xmlns=\"urn:1\"><b xmlns=\"\" xml:lang=\"en\"/></a>",
         "{urn:1}a ||\n {}b {http://www.w3.org/XML/1998/namespace}lang=en ||\n"},
        {"references, CDATA, comments and instructions",
         "<a t='&lt;&gt;&amp;&quot;&apos;&#65;&#x263A;'>x&amp;y<!-- no --><?pi data?><![CDATA[<b>&amp;]]>&#x1F600;</a>",
         "{}a {}t=<>&\"'A\u263A |x&y<b>&amp;\U0001F600|\n"},
        {"line ends and attribute white space",
         "<a t=\"1\t2\r\n3\n4\" u=\"&#10;\">l1\r\nl2\rl3</a>",
         "{}a {}t=1 2 3 4 {}u=\n |l1\nl2\nl3|\n"},
        {"nested text in document order",
         "<d>one <b>two</b> three<i/></d>",
         "{}d |one two three|\n {}b |two|\n {}i ||\n"},
        {"a document type without an internal subset is skipped",
         "<?xml version='1.0'?><!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" 'x.dtd'><!--c--><html/>\n",
         "{}html ||\n"},
        {"byte order mark; invalid UTF-8 read as U+FFFD",
         "\xEF\xBB\xBF<a>caf\xE9 \xC3\xA9</a>", "{}a |caf\uFFFD \u00E9|\n"},
        {"ISO-8859-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>",
         "{}a |caf\u00E9|\n"},
        {"UTF-16 little endian", std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18), "{}a |\u00E9|\n"},
        {"UTF-16 big endian, surrogate pair",
         std::string("\xFE\xFF\0<\0a\0>\xD8\x3D\xDE\x00\0<\0/\0a\0>", 20), "{}a |\U0001F600|\n"},
    };
    for (const read_case& c : cases) {
        xml_document doc;
        ASSERT_EQ(shelfd::test::xml_status_name(parse_xml(c.xml, doc)), std::string("ok")) << c.note;
        EXPECT_EQ(dump(doc), c.expected) << c.note;
    }
}

TEST(XmlReader, RefusesWhatIsNotWellFormed) {
    std::string deep;
    for (uint32_t i = 0; i <= xml_depth_max; i++) deep += "<a>";
    for (uint32_t i = 0; i <= xml_depth_max; i++) deep += "</a>";
    std::string many = "<a";
    for (size_t i = 0; i <= xml_attributes_max; i++) many += " a" + std::to_string(i) + "=''";
    many += "/>";
    std::string large = "<a>" + std::string(xml_document_max, 'x') + "</a>";
    std::string elements = "<a>";
    for (size_t i = 0; i < xml_elements_max; i++) elements += "<b/>";
    elements += "</a>";

    struct refuse_case {
        const char* note;
        std::string xml;
        xml_status expected;
    };
    const std::vector<refuse_case> cases = {
        {"empty", "", xml_status::not_well_formed},
        {"no root", "<?xml version='1.0'?><!-- c -->", xml_status::not_well_formed},
        {"unclosed", "<a><b></b>", xml_status::not_well_formed},
        {"mismatched end", "<a><b></a></b>", xml_status::not_well_formed},
        {"two roots", "<a/><b/>", xml_status::not_well_formed},
        {"text after the root", "<a/>x", xml_status::not_well_formed},
        {"unknown entity", "<a>&nbsp;</a>", xml_status::not_well_formed},
        {"entity in an attribute", "<a t='&e;'/>", xml_status::not_well_formed},
        {"bare ampersand", "<a>a & b</a>", xml_status::not_well_formed},
        {"character reference to NUL", "<a>&#0;</a>", xml_status::not_well_formed},
        {"character reference past U+10FFFF", "<a>&#x110000;</a>", xml_status::not_well_formed},
        {"surrogate reference", "<a>&#xD800;</a>", xml_status::not_well_formed},
        {"control character", std::string("<a>\x01</a>"), xml_status::not_well_formed},
        {"< in an attribute", "<a t='<'/>", xml_status::not_well_formed},
        {"unquoted attribute", "<a t=1/>", xml_status::not_well_formed},
        {"duplicate attribute", "<a t='1' t='2'/>", xml_status::not_well_formed},
        {"duplicate after resolving", "<a xmlns:p='urn:x' xmlns:q='urn:x' p:t='1' q:t='2'/>", xml_status::not_well_formed},
        {"unbound element prefix", "<p:a/>", xml_status::not_well_formed},
        {"unbound attribute prefix", "<a p:t='1'/>", xml_status::not_well_formed},
        {"empty prefix binding", "<a xmlns:p=''/>", xml_status::not_well_formed},
        {"no space between attributes", "<a x='1'y='2'/>", xml_status::not_well_formed},
        {"-- in a comment", "<a><!-- a -- b --></a>", xml_status::not_well_formed},
        {"]]> in text", "<a>]]></a>", xml_status::not_well_formed},
        {"cut CDATA", "<a><![CDATA[x</a>", xml_status::not_well_formed},
        {"declaration not first", " <?xml version='1.0'?><a/>", xml_status::not_well_formed},
        {"DOCTYPE after the root", "<a/><!DOCTYPE a>", xml_status::not_well_formed},
        {"internal subset (entity expansion)",
         "<!DOCTYPE a [<!ENTITY x \"xx\"><!ENTITY y \"&x;&x;\">]><a>&y;</a>", xml_status::doctype},
        {"unsupported encoding", "<?xml version='1.0' encoding='Shift_JIS'?><a/>", xml_status::encoding},
        {"lone surrogate in UTF-16", std::string("\xFF\xFE<\0a\0>\0\x00\xD8<\0/\0a\0>\0", 18), xml_status::encoding},
        {"too deep", deep, xml_status::too_deep},
        {"too many attributes", many, xml_status::too_many_attributes},
        {"too large", large, xml_status::too_large},
        {"too many elements", elements, xml_status::too_large},
    };
    for (const refuse_case& c : cases) {
        xml_document doc;
        EXPECT_EQ(shelfd::test::xml_status_name(parse_xml(c.xml, doc)), std::string(shelfd::test::xml_status_name(c.expected))) << c.note;
    }
    // At the limits themselves: read.
    std::string deep_ok;
    for (uint32_t i = 0; i < xml_depth_max; i++) deep_ok += "<a>";
    for (uint32_t i = 0; i < xml_depth_max; i++) deep_ok += "</a>";
    xml_document doc;
    EXPECT_EQ(parse_xml(deep_ok, doc), xml_status::ok);
}

TEST(XmlReader, EveryCutOfADocumentIsRefusedNotCrashed) {
    const std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE p SYSTEM 'p.dtd'><p xmlns='urn:o' xmlns:dc='urn:d'><dc:t a=\"&amp;\">x&#65;"
        "<![CDATA[c]]><!--k--><?pi?></dc:t><m/></p>";
    xml_document doc;
    ASSERT_EQ(parse_xml(xml, doc), xml_status::ok);
    for (size_t cut = 0; cut < xml.size(); cut++)
        EXPECT_NE(parse_xml(xml.substr(0, cut), doc), xml_status::ok) << "cut at " << cut;
}

}  // namespace
