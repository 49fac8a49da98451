"""Books for the catalog tests: EPUB 2 and 3 with their package documents,
comic book archives with ComicInfo.xml and pages, PDFs, and names with any
bytes. Every image is a real PNG of its own colour, so a page answer can be
decoded and told apart from the others."""

import os
import struct
import zipfile
import zlib


def png(rgb, size=4):
    """A size x size PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * size)) + chunk(b"IEND", b""))


def png_colour(data):
    """The colour of a PNG made by png()."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n"), data[:16]
    idat_at = data.index(b"IDAT")
    length = struct.unpack(">I", data[idat_at - 4:idat_at])[0]
    pixels = zlib.decompress(data[idat_at + 4:idat_at + 4 + length])
    return tuple(pixels[1:4])


CONTAINER = """<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>"""


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def write_epub(path, title, authors=(), version=3, cover=None, series=None, series_index=None,
               identifier=None, language="en", description=None, others=()):
    """An EPUB whose package document says title, authors (role aut),
    others ((name, role) pairs), series; cover: PNG bytes stored as
    OEBPS/images/cover.png, declared the EPUB 3 or the EPUB 2 way."""
    meta = []
    meta.append('<dc:identifier id="uid">%s</dc:identifier>' % xml_escape(identifier or "urn:uuid:" + title))
    meta.append("<dc:title>%s</dc:title>" % xml_escape(title))
    for i, (name, role) in enumerate([(a, "aut") for a in authors] + list(others)):
        if version == 3:
            meta.append('<dc:creator id="c%d">%s</dc:creator>' % (i, xml_escape(name)))
            meta.append('<meta refines="#c%d" property="role" scheme="marc:relators">%s</meta>' % (i, role))
        else:
            meta.append('<dc:creator opf:role="%s">%s</dc:creator>' % (role, xml_escape(name)))
    meta.append("<dc:language>%s</dc:language>" % language)
    if description:
        meta.append("<dc:description>%s</dc:description>" % xml_escape(description))
    if series and version == 3:
        meta.append('<meta property="belongs-to-collection" id="s1">%s</meta>' % xml_escape(series))
        meta.append('<meta refines="#s1" property="collection-type">series</meta>')
        if series_index:
            meta.append('<meta refines="#s1" property="group-position">%s</meta>' % series_index)
    elif series:
        meta.append('<meta name="calibre:series" content="%s"/>' % xml_escape(series))
        if series_index:
            meta.append('<meta name="calibre:series_index" content="%s"/>' % series_index)
    manifest = ['<item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/>']
    if cover is not None:
        if version == 3:
            manifest.append('<item id="cov" href="images/cover.png" media-type="image/png" properties="cover-image"/>')
        else:
            manifest.append('<item id="cov" href="images/cover.png" media-type="image/png"/>')
            meta.append('<meta name="cover" content="cov"/>')
    if version == 3:
        meta.append('<meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>')
    opf = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<package xmlns="http://www.idpf.org/2007/opf" version="%s" unique-identifier="uid">\n'
           '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">\n%s\n'
           '</metadata>\n<manifest>%s</manifest>\n<spine><itemref idref="ch1"/></spine>\n</package>\n'
           % ("3.0" if version == 3 else "2.0", "\n".join(meta), "".join(manifest)))
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml", CONTAINER, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf", opf, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/ch1.xhtml", "<html xmlns='http://www.w3.org/1999/xhtml'><body><p>%s</p></body></html>"
                   % xml_escape(title), compress_type=zipfile.ZIP_DEFLATED)
        if cover is not None:
            z.writestr("OEBPS/images/cover.png", cover)  # stored, as images usually are


def write_cbz(path, pages, comic_info=None, junk=True, deflate=False):
    """A comic book archive with pages {name: bytes} written in the order
    given, ComicInfo.xml when comic_info (a dict) is given, and what a page
    list must skip: a macOS resource fork, a text file, a folder entry."""
    with zipfile.ZipFile(path, "w") as z:
        if junk:
            z.writestr("__MACOSX/._%s" % next(iter(pages)), b"junk")
            z.writestr("readme.txt", b"not a page")
            z.writestr(zipfile.ZipInfo("extras/"), b"")
        for name, data in pages.items():
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED)
        if comic_info is not None:
            fields = "".join("<%s>%s</%s>" % (k, xml_escape(str(v)), k) for k, v in comic_info.items())
            z.writestr("ComicInfo.xml", '<?xml version="1.0"?>\n<ComicInfo>%s</ComicInfo>' % fields,
                       compress_type=zipfile.ZIP_DEFLATED)


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pdf(text):
    return b"%PDF-1.4\n% " + text.encode() + b"\n%%EOF\n"


# Names with bytes that need care in XML, in JSON and in URLs.
ODD_NAMES = [
    b'quote " amp & lt < gt > apos \'.pdf',
    b"ctl\x01\x1f tab\t.pdf",
    b"bad utf-8 \xff\xfe\xc3.pdf",
    b"percent %41 plus + hash # question ?.pdf",
    b"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc3\xa9t\xc3\xa9.pdf",
    b"x" * 251 + b".pdf",
]


def make_library(root):
    """The test library. Returns {relative path: what the feed should say}."""
    os.makedirs(root, exist_ok=True)
    books = os.path.join(root, "books")
    os.makedirs(books)
    expect = {}
    write_epub(os.path.join(books, "dune.epub"), "Dune", ["Frank Herbert"], cover=png((200, 30, 30)),
               series="Dune Chronicles", series_index="1", identifier="urn:isbn:9780441013593",
               description="Desert planet & spice <politics>.", others=[("John Schoenherr", "ill")])
    expect["books/dune.epub"] = dict(title="Dune", authors=["Frank Herbert"], cover=png((200, 30, 30)))
    write_epub(os.path.join(books, "emma.epub"), "Emma", ["Jane Austen"], version=2, cover=png((30, 200, 30)),
               series="Novels", series_index="4")
    expect["books/emma.epub"] = dict(title="Emma", authors=["Jane Austen"], cover=png((30, 200, 30)))
    write_epub(os.path.join(books, "no cover.epub"), "Plain Book", ["A. Writer", "B. Writer"])
    expect["books/no cover.epub"] = dict(title="Plain Book", authors=["A. Writer", "B. Writer"], cover=None)
    pages = {"page10.png": png((10, 10, 10)), "page2.png": png((2, 2, 2)), "page1.png": png((1, 1, 1))}
    write_cbz(os.path.join(books, "night watch.cbz"), pages,
              {"Title": "Night Watch", "Series": "Watch", "Number": "3", "Writer": "Ann Artist"})
    expect["books/night watch.cbz"] = dict(title="Night Watch", authors=["Ann Artist"], cover=png((1, 1, 1)),
                                            pages=[png((1, 1, 1)), png((2, 2, 2)), png((10, 10, 10))])
    write_bytes(os.path.join(books, "manual.pdf"), pdf("manual"))
    expect["books/manual.pdf"] = dict(title="manual", authors=[], cover=None)
    # Broken books are entries named by their file names.
    write_bytes(os.path.join(books, "broken.epub"), b"PK\x03\x04 this is no archive")
    expect["books/broken.epub"] = dict(title="broken", authors=[], cover=None)
    # Pages deflated, as zip tools leave them by default.
    os.makedirs(os.path.join(root, "comics"))
    write_cbz(os.path.join(root, "comics", "deflated.cbz"),
              {"a%d.png" % i: png((i, 50, 50), size=64) for i in (3, 1, 2)}, deflate=True)
    # Never listed: other files, hidden ones.
    write_bytes(os.path.join(books, "notes.txt"), b"notes")
    write_bytes(os.path.join(books, ".hidden.epub"), b"hidden")
    os.makedirs(os.path.join(books, ".hidden-folder"))
    os.makedirs(os.path.join(books, "empty shelf"))
    os.makedirs(os.path.join(root, "scratch"))  # for tests that change the card
    os.makedirs(os.path.join(root, "errors"))
    write_bytes(os.path.join(root, "errors", "err404.html"), b"<p>custom</p>")

    odd = os.path.join(root, "odd").encode()
    os.makedirs(odd)
    for name in ODD_NAMES:
        write_bytes(os.path.join(odd, name), pdf(repr(name)))
    os.makedirs(os.path.join(odd, b"folder & <odd> \xff"))
    write_bytes(os.path.join(odd, b"folder & <odd> \xff", b"inside.pdf"), pdf("inside"))

    # Pagination: 120 books, with names whose natural order differs from
    # their byte order, and equal modification times to test tie-breaks.
    many = os.path.join(root, "many")
    os.makedirs(many)
    for i in range(1, 121):
        path = os.path.join(many, "Vol %d.pdf" % i)
        write_bytes(path, pdf("vol %d" % i))
        os.utime(path, (1600000000 + (i % 7) * 1000, 1600000000 + (i % 7) * 1000))
    os.makedirs(os.path.join(many, "sub"))

    # A loop of symbolic links and a deep tree, for search.
    deep = os.path.join(root, "deep")
    level = deep
    for i in range(24):
        level = os.path.join(level, "d%d" % i)
    os.makedirs(level)
    write_bytes(os.path.join(level, "bottom treasure.pdf"), pdf("bottom"))
    write_bytes(os.path.join(deep, "d0", "d1", "shallow treasure.pdf"), pdf("shallow"))
    os.symlink("..", os.path.join(deep, "d0", "loop"))
    os.symlink(os.path.join(deep, "d0"), os.path.join(deep, "d0", "d1", "back"))
    return expect
