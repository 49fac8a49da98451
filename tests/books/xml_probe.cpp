// Parses XML documents given on stdin with the server's XML reader, for the
// script that compares it with expat.
//
// Input, repeated: length (4 bytes, little endian), then the document.
// Output for each: "status NAME", then for an ok document one line per
// element in document order, "E depth hex(ns) hex(local) hex(text)" (text:
// the element's text content), followed by a line "A hex(ns) hex(local)
// hex(value)" per attribute; then "end".
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "content/xml_reader.h"
#include "xml_status_name.h"

using namespace shelfd;

namespace {

void put_hex(std::string_view s) {
    putchar(' ');
    if (s.empty()) putchar('-');
    for (unsigned char c : s) printf("%02x", c);
}

}  // namespace

int main() {
    unsigned char b[4];
    xml_document doc;
    while (fread(b, 1, 4, stdin) == 4) {
        uint32_t length = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        std::string input(length, '\0');
        if (length > 0 && fread(input.data(), 1, length, stdin) != length) return 2;
        xml_status status = parse_xml(input, doc);
        printf("status %s\n", shelfd::test::xml_status_name(status));
        if (status == xml_status::ok) {
            for (const xml_element& e : doc.elements) {
                printf("E %u", e.depth);
                put_hex(e.ns);
                put_hex(e.local);
                put_hex(xml_text(doc, e));
                putchar('\n');
                for (const xml_attribute& a : e.attributes) {
                    printf("A");
                    put_hex(a.ns);
                    put_hex(a.local);
                    put_hex(a.value);
                    putchar('\n');
                }
            }
        }
        printf("end\n");
    }
    return 0;
}
