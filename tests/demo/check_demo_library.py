#!/usr/bin/env python3
"""Check the demo library in examples/library/.

    tests/demo/check_demo_library.py [REPO_ROOT]

Checks that book.epub is a well-formed EPUB 3 container (first entry a stored
`mimetype` with the exact content, container.xml naming the package document,
every manifest item present, the spine referring to manifest ids, every XML
file well-formed), that the custom not-found page leaves the closing BODY and
HTML tags to the server, that the relative links of the HTML pages lead to
files of the library, that cover.png is a valid PNG, and that the generated
files match their sources (the generators' --check modes).

Prints one summary line and exits 0 when everything holds; otherwise lists
every failure on stderr and exits 1. Python 3 standard library only.
"""

import html.parser
import posixpath
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile
import zlib
from pathlib import Path
from urllib.parse import unquote, urlsplit

NS_CONTAINER = "{urn:oasis:names:tc:opendocument:xmlns:container}"
NS_OPF = "{http://www.idpf.org/2007/opf}"
NS_DC = "{http://purl.org/dc/elements/1.1/}"
NS_XHTML = "{http://www.w3.org/1999/xhtml}"
NS_EPUB = "{http://www.idpf.org/2007/ops}"

MIMETYPE = b"application/epub+zip"
ERR404_START = b"<HTML>\n<HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY>"
LIBRARY_LIMIT = 100 * 1024

failures = []


def fail(message):
    failures.append(message)


def check_epub(path):
    """Returns the number of entries checked."""
    if not path.is_file():
        fail(f"{path.name}: missing")
        return 0
    raw = path.read_bytes()
    if not zipfile.is_zipfile(path):
        fail(f"{path.name}: not a zip archive")
        return 0

    # Readers sniff the fixed bytes of the first local header: signature, the
    # name `mimetype` at offset 30 and its content right after (no extra field).
    if raw[:4] != b"PK\x03\x04" or raw[30:38] != b"mimetype" or raw[38:58] != MIMETYPE:
        fail(f"{path.name}: does not start with a local header for 'mimetype' holding "
             f"'{MIMETYPE.decode()}' with no extra field")

    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        if len(set(names)) != len(names):
            fail(f"{path.name}: repeated entry names")
        bad = archive.testzip()
        if bad is not None:
            fail(f"{path.name}: CRC error in entry {bad}")
        if not infos or infos[0].filename != "mimetype":
            fail(f"{path.name}: first entry is not 'mimetype'")
        else:
            first = infos[0]
            if first.compress_type != zipfile.ZIP_STORED:
                fail(f"{path.name}: 'mimetype' is compressed; it must be stored")
            if archive.read(first) != MIMETYPE:
                fail(f"{path.name}: 'mimetype' does not hold exactly '{MIMETYPE.decode()}'")
            if first.extra:
                fail(f"{path.name}: 'mimetype' has an extra field")

        present = set(names)
        trees = {}
        for name in names:
            if name.endswith((".xml", ".opf", ".xhtml", ".ncx")):
                try:
                    trees[name] = ET.fromstring(archive.read(name))
                except ET.ParseError as e:
                    fail(f"{path.name}: {name} is not well-formed XML: {e}")

    container = trees.get("META-INF/container.xml")
    if "META-INF/container.xml" not in present:
        fail(f"{path.name}: no META-INF/container.xml")
    if container is None:
        return len(names)
    rootfile = container.find(f"{NS_CONTAINER}rootfiles/{NS_CONTAINER}rootfile")
    if rootfile is None or not rootfile.get("full-path"):
        fail(f"{path.name}: container.xml names no rootfile")
        return len(names)
    if rootfile.get("media-type") != "application/oebps-package+xml":
        fail(f"{path.name}: container.xml rootfile has media-type "
             f"{rootfile.get('media-type')!r}")
    opf_name = rootfile.get("full-path")
    if opf_name not in present:
        fail(f"{path.name}: container.xml points to {opf_name}, which is not in the archive")
        return len(names)
    opf = trees.get(opf_name)
    if opf is None:
        return len(names)
    opf_dir = posixpath.dirname(opf_name)

    if opf.tag != f"{NS_OPF}package" or opf.get("version") != "3.0":
        fail(f"{path.name}: {opf_name} is not an EPUB 3.0 package document")
    metadata = opf.find(f"{NS_OPF}metadata")
    if metadata is None:
        fail(f"{path.name}: {opf_name} has no metadata")
    else:
        for field in ("title", "language", "identifier"):
            element = metadata.find(f"{NS_DC}{field}")
            if element is None or not (element.text or "").strip():
                fail(f"{path.name}: metadata lacks dc:{field}")
        ids = {e.get("id") for e in metadata.iter(f"{NS_DC}identifier")}
        if opf.get("unique-identifier") not in ids:
            fail(f"{path.name}: unique-identifier does not name a dc:identifier")
        modified = [m for m in metadata.iter(f"{NS_OPF}meta")
                    if m.get("property") == "dcterms:modified"]
        if len(modified) != 1:
            fail(f"{path.name}: metadata needs exactly one dcterms:modified")

    manifest = {}  # id -> archive name
    nav_names = []
    items = opf.findall(f"{NS_OPF}manifest/{NS_OPF}item")
    if not items:
        fail(f"{path.name}: empty or missing manifest")
    for item in items:
        item_id, href = item.get("id"), item.get("href")
        if not item_id or not href or not item.get("media-type"):
            fail(f"{path.name}: manifest item without id, href or media-type: {item.attrib}")
            continue
        if item_id in manifest:
            fail(f"{path.name}: repeated manifest id {item_id}")
        name = posixpath.normpath(posixpath.join(opf_dir, unquote(href)))
        manifest[item_id] = name
        if name not in present:
            fail(f"{path.name}: manifest item {item_id} ({href}) is not in the archive")
        if "nav" in (item.get("properties") or "").split():
            nav_names.append(name)
    if len(nav_names) != 1:
        fail(f"{path.name}: the manifest needs exactly one item with properties=\"nav\"")

    packaged = set(manifest.values()) | {"mimetype", opf_name}
    strays = sorted(n for n in present - packaged if not n.startswith("META-INF/"))
    if strays:
        fail(f"{path.name}: entries not in the manifest: {', '.join(strays)}")

    itemrefs = opf.findall(f"{NS_OPF}spine/{NS_OPF}itemref")
    if not itemrefs:
        fail(f"{path.name}: empty or missing spine")
    for itemref in itemrefs:
        if itemref.get("idref") not in manifest:
            fail(f"{path.name}: spine refers to unknown manifest id {itemref.get('idref')!r}")

    for nav_name in nav_names:
        nav = trees.get(nav_name)
        if nav is None:
            continue
        tocs = [n for n in nav.iter(f"{NS_XHTML}nav") if n.get(f"{NS_EPUB}type") == "toc"]
        if not tocs:
            fail(f"{path.name}: {nav_name} has no <nav epub:type=\"toc\">")
        for toc in tocs:
            for link in toc.iter(f"{NS_XHTML}a"):
                target = urlsplit(link.get("href", "")).path
                target = posixpath.normpath(posixpath.join(posixpath.dirname(nav_name),
                                                           unquote(target)))
                if target not in present:
                    fail(f"{path.name}: table of contents links to missing {target}")
    return len(names)


class LinkCollector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []  # (url, expect_missing)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("href", "src"):
            if attrs.get(key):
                classes = (attrs.get("class") or "").split()
                self.links.append((attrs[key], "expect-404" in classes))


def check_links(library, page):
    """Relative and root-relative links of a page must name files of the library;
    links marked class="expect-404" must name nothing (they demonstrate the 404)."""
    collector = LinkCollector()
    collector.feed(page.read_text(encoding="utf-8"))
    page_name = page.relative_to(library).as_posix()
    count = 0
    for url, expect_missing in collector.links:
        parts = urlsplit(url)
        if parts.scheme or parts.netloc or not parts.path:
            continue
        base = "/" if parts.path.startswith("/") else "/" + posixpath.dirname(page_name)
        target = posixpath.normpath(posixpath.join(base, unquote(parts.path)))
        if not target.startswith("/") or target.startswith("/.."):
            fail(f"{page_name}: link {url} leaves the library")
            continue
        path = library / target.lstrip("/")
        if path.is_dir():
            path = next((path / n for n in ("index.htm", "index.html") if (path / n).is_file()),
                        path)
        exists = path.is_file()
        if expect_missing and exists:
            fail(f"{page_name}: link {url} is marked expect-404 but exists")
        elif not expect_missing and not exists:
            fail(f"{page_name}: link {url} leads to nothing")
        count += 1
    return count


def check_err404(path):
    if not path.is_file():
        fail("errors/err404.html: missing")
        return
    data = path.read_bytes()
    if not data.startswith(ERR404_START):
        fail("errors/err404.html: must start with the HTML, HEAD/TITLE and BODY lines of a "
             "404 Not Found page")
    lowered = data.lower()
    for tag in (b"</body", b"</html"):
        if tag in lowered:
            fail(f"errors/err404.html: contains {tag.decode().upper()}>; the server appends "
                 "the closing tags itself")


def check_png(path):
    if not path.is_file():
        return  # the cover is optional
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("cover.png: no PNG signature")
        return
    pos, chunks, idat = 8, [], b""
    while pos + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            fail(f"cover.png: bad length or CRC in chunk {kind!r}")
            return
        chunks.append((kind, body))
        if kind == b"IDAT":
            idat += body
        pos += 12 + length
    kinds = [k for k, _ in chunks]
    if not kinds or kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or pos != len(data):
        fail("cover.png: chunks are not IHDR ... IEND")
        return
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    if (depth, colour) != (8, 3) or b"PLTE" not in kinds:
        fail("cover.png: expected an 8-bit palette image")
        return
    try:
        pixels = zlib.decompress(idat)
    except zlib.error as e:
        fail(f"cover.png: image data does not decompress: {e}")
        return
    if len(pixels) != height * (1 + width):
        fail("cover.png: image data has the wrong size for its dimensions")


def run_generator_check(repo, script):
    result = subprocess.run([sys.executable, str(repo / "scripts" / script), "--check"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{script} --check failed: {(result.stderr or result.stdout).strip()}")


def main():
    repo = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    library = repo / "examples" / "library"
    if not library.is_dir():
        print(f"check_demo_library: no examples/library under {repo}", file=sys.stderr)
        return 1

    entries = check_epub(library / "book.epub")
    check_err404(library / "errors" / "err404.html")
    check_png(library / "cover.png")
    if not (library / "notes.txt").is_file():
        fail("notes.txt: missing")
    if not (library / "shelf" / "index.html").is_file():
        fail("shelf/index.html: missing")
    pages = sorted(library.rglob("*.htm*"))
    links = sum(check_links(library, page) for page in pages)
    run_generator_check(repo, "make-demo-epub.py")
    if (repo / "scripts" / "make-demo-cover.py").is_file():
        run_generator_check(repo, "make-demo-cover.py")
    if not (library / "comic.cbz").is_file():
        fail("comic.cbz: missing")
    run_generator_check(repo, "make-demo-comic.py")

    files = [p for p in library.rglob("*") if p.is_file()]
    total = sum(p.stat().st_size for p in files)
    if total >= LIBRARY_LIMIT:
        fail(f"the library is {total} bytes; keep it under {LIBRARY_LIMIT}")

    if failures:
        print("check_demo_library: FAILED", file=sys.stderr)
        for message in failures:
            print(f"  - {message}", file=sys.stderr)
        return 1
    print(f"check_demo_library: OK: book.epub ({entries} entries) is a valid EPUB 3 container, "
          f"{links} links in {len(pages)} pages resolve, err404 leaves closing tags to the server, "
          f"generated files are up to date; {len(files)} files, {total} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
