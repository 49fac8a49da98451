// The XML reader on hostile input (the whole input is the document). When
// it reads a document:
// - the element list is a tree in document order (each parent before its
//   children, depths one apart, within the limits), each element's text
//   range inside its parent's, every string valid UTF-8;
// - written out again (every namespace declared afresh with its own
//   prefixes, every special character as a reference) and read back, it
//   gives the same elements, attributes and text: nothing the reader gives
//   depends on how the document spelt it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "content/xml_reader.h"
#include "fuzz_support.h"

using namespace shelfd;

namespace {

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || s.size() - i < n) return false;
        uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < n; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            v = v << 6 | (d & 0x3Fu);
        }
        if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
            (v >= 0xD800 && v <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

void escape(std::string& out, std::string_view s, bool attribute) {
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default: out += c;
        }
    }
}

std::string qualified(const std::string& ns, const std::string& local, const std::string& prefix, std::string& declarations) {
    if (ns.empty()) return local;
    if (ns == xml_namespace) return "xml:" + local;
    declarations += " xmlns:" + prefix + "=\"";
    escape(declarations, ns, true);
    declarations += "\"";
    return prefix + ":" + local;
}

// Writes element i and everything inside it; returns the next element's index.
size_t write_element(const xml_document& doc, size_t i, std::string& out) {
    const xml_element& e = doc.elements[i];
    std::string declarations;
    // A default namespace of "" so that an unprefixed name has none whatever
    // its parent declared.
    std::string name = qualified(e.ns, e.local, "e", declarations);
    if (e.ns.empty()) declarations += " xmlns=\"\"";
    std::string attributes;
    for (size_t k = 0; k < e.attributes.size(); k++) {
        const xml_attribute& a = e.attributes[k];
        attributes += " " + qualified(a.ns, a.local, "a" + std::to_string(k), declarations) + "=\"";
        escape(attributes, a.value, true);
        attributes += "\"";
    }
    out += "<" + name + declarations + attributes + ">";
    size_t text_at = e.text_begin;
    size_t next = i + 1;
    while (next < doc.elements.size() && doc.elements[next].parent == i) {
        const xml_element& child = doc.elements[next];
        escape(out, std::string_view(doc.text).substr(text_at, child.text_begin - text_at), false);
        text_at = child.text_end;
        next = write_element(doc, next, out);
    }
    escape(out, std::string_view(doc.text).substr(text_at, e.text_end - text_at), false);
    out += "</" + name + ">";
    return next;
}

bool same(const xml_document& a, const xml_document& b) {
    if (a.elements.size() != b.elements.size()) return false;
    for (size_t i = 0; i < a.elements.size(); i++) {
        const xml_element &x = a.elements[i], &y = b.elements[i];
        if (x.ns != y.ns || x.local != y.local || x.parent != y.parent || x.depth != y.depth ||
            xml_text(a, x) != xml_text(b, y) || x.attributes.size() != y.attributes.size())
            return false;
        for (size_t k = 0; k < x.attributes.size(); k++)
            if (x.attributes[k].ns != y.attributes[k].ns || x.attributes[k].local != y.attributes[k].local ||
                x.attributes[k].value != y.attributes[k].value)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    xml_document doc;
    if (parse_xml(input, doc) != xml_status::ok) return 0;
    FUZZ_CHECK(!doc.elements.empty() && doc.elements.size() <= xml_elements_max);
    FUZZ_CHECK(valid_utf8(doc.text));
    for (size_t i = 0; i < doc.elements.size(); i++) {
        const xml_element& e = doc.elements[i];
        FUZZ_CHECK(e.text_begin <= e.text_end && e.text_end <= doc.text.size());
        FUZZ_CHECK(e.depth < xml_depth_max && e.attributes.size() <= xml_attributes_max);
        FUZZ_CHECK(!e.local.empty() && valid_utf8(e.local) && valid_utf8(e.ns));
        if (i == 0) {
            FUZZ_CHECK(e.parent == xml_no_parent && e.depth == 0);
        } else {
            FUZZ_CHECK(e.parent < i);
            const xml_element& p = doc.elements[e.parent];
            FUZZ_CHECK(e.depth == p.depth + 1);
            FUZZ_CHECK(p.text_begin <= e.text_begin && e.text_end <= p.text_end);
        }
        for (const xml_attribute& a : e.attributes) FUZZ_CHECK(valid_utf8(a.value) && valid_utf8(a.local));
    }
    std::string again;
    write_element(doc, 0, again);
    xml_document reread;
    xml_status status = parse_xml(again, reread);
    // Written out, a document grows (references, declarations): past the
    // size limit it may be refused for that alone.
    if (status == xml_status::too_large) return 0;
    FUZZ_CHECK(status == xml_status::ok);
    FUZZ_CHECK(same(doc, reread));
    return 0;
}
