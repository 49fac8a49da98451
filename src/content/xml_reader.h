// A reader for the small XML documents inside books: an EPUB's
// META-INF/container.xml and package document, a comic's ComicInfo.xml.
//
// It reads well-formed XML 1.0 with namespaces into a flat list of elements
// (document order) with their attributes and text, and refuses the rest.
// Books are untrusted, so it does only what those documents need:
// - no DTD: a document type declaration without an internal subset is
//   skipped, one with an internal subset refused; only the five predefined
//   entities and character references are known (any other reference is
//   an error), so no entity is ever expanded;
// - limits on the document's size, the depth of elements, the number of
//   elements, the attributes of one element and the namespace declarations
//   in scope; a document that breaks one
//   is refused, and the work is linear in the document's size.
// Encodings: UTF-8 (with or without a byte order mark), UTF-16 (with a byte
// order mark, or a declaration that begins it), US-ASCII and ISO-8859-1 as
// the declaration names them. Bytes that are not valid UTF-8 are read as
// U+FFFD rather than refused (a title with one stray Latin-1 byte is still
// better than none), so every string the reader gives is valid UTF-8; names
// are checked as XML names in ASCII only (any other character may be part
// of one). Line ends are read as "\n", and white space characters in
// attribute values as spaces, as the XML rules say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shelfd {

constexpr size_t xml_document_max = size_t{1} << 20;  // bytes of input
constexpr uint32_t xml_depth_max = 64;                // elements open at once
constexpr size_t xml_elements_max = 100000;
constexpr size_t xml_attributes_max = 64;              // on one element, namespace declarations included
constexpr size_t xml_bindings_max = 256;               // namespace declarations in scope at once

// The namespace of the "xml" prefix (xml:lang).
constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";

struct xml_attribute {
    std::string ns;     // namespace URI, "" when the name has no prefix
    std::string local;  // name without its prefix
    std::string value;  // references replaced
};

constexpr uint32_t xml_no_parent = UINT32_MAX;

struct xml_element {
    std::string ns;  // namespace URI (the prefix's, or the default namespace), or ""
    std::string local;
    uint32_t parent = xml_no_parent;  // index in xml_document::elements
    uint32_t depth = 0;               // 0 for the root
    std::vector<xml_attribute> attributes;  // namespace declarations left out
    // The element's text content (its own character data and that of the
    // elements inside it, in document order) as a range of xml_document::text.
    size_t text_begin = 0, text_end = 0;
};

struct xml_document {
    std::vector<xml_element> elements;  // document order; elements[0] is the root
    std::string text;                   // all character data of the root, in order
};

enum class xml_status {
    ok,
    not_well_formed,  // includes an unknown entity reference or an unbound prefix
    doctype,          // a document type declaration with an internal subset
    encoding,         // an encoding other than those above, or broken UTF-16
    too_large,        // more than xml_document_max bytes or xml_elements_max elements
    too_deep,         // more than xml_depth_max elements open at once
    too_many_attributes,  // on one element, or namespace declarations in scope
};

// Parses input into document (cleared first). On any status but ok the
// document's contents are unspecified.
xml_status parse_xml(std::string_view input, xml_document& document);

// The element's text content.
std::string_view xml_text(const xml_document& document, const xml_element& element);

// The value of the attribute in namespace ns (or "") named local, or null.
const std::string* xml_attribute_value(const xml_element& element, std::string_view ns, std::string_view local);

}  // namespace shelfd
