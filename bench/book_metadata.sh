#!/usr/bin/env bash
# What reading a book's metadata costs: makes a few books of typical and
# large shapes (EPUB 3 and EPUB 2 with deflated package documents of 3 KiB
# to 1 MiB, comics of 24 to 10,000 pages, with and without ComicInfo.xml)
# in a temporary folder, builds the tests' book_metadata_bench (Release)
# into bench/.build, and prints the median time of each book's metadata
# over 200 rounds (the page cache warm, as for a feed page read twice).
# A feed page of 50 books costs about 50 times the EPUB line.
#
#   bench/book_metadata.sh [ROUNDS]
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
. "$ROOT/scripts/lib.sh"
rounds=${1:-200}

build="$HERE/.build"
cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSHELFD_TESTS=ON >/dev/null
cmake --build "$build" --target book_metadata_bench -j"$(build_jobs)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/shelfd_bookbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import io, os, sys, zipfile
out = sys.argv[1]
container = (b'<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             b'<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             b'</rootfiles></container>')

def opf(items, description_words):
    manifest = "".join(f'<item id="c{i}" href="text/chapter{i}.xhtml" media-type="application/xhtml+xml"/>\n'
                       for i in range(items))
    words = " ".join(["the sea &amp; the whale"] * description_words)
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:identifier id="uid">urn:uuid:00000000-0000-4000-8000-000000000000</dc:identifier>
<dc:title id="t">A Book of Some Length</dc:title><meta refines="#t" property="title-type">main</meta>
<dc:creator id="a">Ann Author</dc:creator><meta refines="#a" property="role" scheme="marc:relators">aut</meta>
<dc:language>en</dc:language><dc:description>&lt;p&gt;{words}&lt;/p&gt;</dc:description>
<meta property="belongs-to-collection" id="s">Series</meta><meta refines="#s" property="group-position">3</meta>
</metadata>
<manifest><item id="cover" href="images/cover.jpg" media-type="image/jpeg" properties="cover-image"/>
{manifest}</manifest><spine>{"".join(f'<itemref idref="c{i}"/>' for i in range(items))}</spine></package>'''.encode()

def write(name, entries):
    with zipfile.ZipFile(os.path.join(out, name), "w") as z:
        for entry, data in entries:
            z.writestr(zipfile.ZipInfo(entry, (2020, 1, 1, 0, 0, 0)), data,
                       compress_type=zipfile.ZIP_STORED if entry == "mimetype" else zipfile.ZIP_DEFLATED)

def book(items, words, chapters):
    return [("mimetype", b"application/epub+zip"), ("META-INF/container.xml", container),
            ("OEBPS/content.opf", opf(items, words)), ("OEBPS/images/cover.jpg", os.urandom(200000))] + \
           [(f"OEBPS/text/chapter{i}.xhtml", b"<html>" + os.urandom(2000).hex().encode() + b"</html>")
            for i in range(chapters)]

write("epub3-typical.epub", book(30, 40, 30))
write("epub3-large-opf.epub", book(3000, 400, 30))
big = opf(1, 1)
pad = b"<!--" + b"x" * (1024 * 1024 - len(big) - 100) + b"-->"
write("epub3-1mib-opf.epub", [("META-INF/container.xml", container), ("OEBPS/content.opf", big.replace(b"</package>", pad + b"</package>"))])
# Hostile shapes, each within the 1 MiB limit: many titles and refinements
# (look-ups by id), a description of bare ampersands, many Pages lists.
titles = "".join(f'<dc:title id="t{i}">T{i}</dc:title><meta refines="#t{i}" property="title-type">x</meta>'
                 for i in range(5000))
hostile = opf(1, 1).replace(b"<dc:language>", titles.encode() + b"<dc:description>" + b"&amp;" * 80000
                            + b"</dc:description><dc:language>")
write("epub3-hostile-opf.epub", [("META-INF/container.xml", container), ("OEBPS/content.opf", hostile)])
many_pages = (b'<?xml version="1.0"?><ComicInfo>' + b'<Pages><Page Image="0"/></Pages>' * 30000 + b'</ComicInfo>')
write("comic-hostile-info.cbz", [("ComicInfo.xml", many_pages), ("1.jpg", b"j")])
info = (b'<?xml version="1.0"?><ComicInfo><Title>T</Title><Series>S</Series><Number>1</Number><Writer>W</Writer>'
        b'<Pages><Page Image="0" Type="FrontCover"/></Pages></ComicInfo>')
for pages in (24, 10000):
    entries = [(f"pages/page{i}.jpg", b"\xff\xd8" + b"x" * 64) for i in range(pages)]
    write(f"comic-{pages}.cbz", [("ComicInfo.xml", info)] + entries)
    write(f"comic-{pages}-plain.cbz", entries)
PY

books=()
for f in "$work"/*.epub; do books+=("epub:$f"); done
for f in "$work"/*.cbz; do books+=("cbz:$f"); done
"$build/tests/books/book_metadata_bench" "$rounds" "${books[@]}"
