#!/usr/bin/env python3
"""Writes the seed corpora of the book fuzz targets (fuzz/corpus/fuzz_inflate,
fuzz_xml_reader, fuzz_book_metadata): zlib streams of every block type, the
XML differential test's sound documents, and small EPUB 2, EPUB 3 and comic
archives, sound and with one thing wrong.

    make_fuzz_seeds.py [FUZZ_CORPUS_DIR]
"""

import io
import os
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xml_differential  # noqa: E402


def raw_deflate(data, level=9, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def archive(entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if name == "mimetype" else method
            z.writestr(info, data)
    return buffer.getvalue()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "fuzz", "corpus")
    seeds = {"fuzz_inflate": {}, "fuzz_xml_reader": {}, "fuzz_book_metadata": {}}

    text = xml_differential.EPUB3
    for name, level, strategy in [("stored", 0, 0), ("fixed", 9, zlib.Z_FIXED), ("dynamic", 9, 0),
                                  ("huffman", 6, zlib.Z_HUFFMAN_ONLY), ("rle", 6, zlib.Z_RLE)]:
        stream = raw_deflate(text, level, strategy)
        seeds["fuzz_inflate"][name] = b"\x00" + struct.pack("<H", len(text) + 10) + stream
    seeds["fuzz_inflate"]["bomb"] = b"\x00" + struct.pack("<H", 4000) + raw_deflate(b"\x00" * 100000)
    seeds["fuzz_inflate"]["round-trip"] = b"\x01" + b"abcd\x03\x02hello\x0f\x09world"

    for i, doc in enumerate(xml_differential.SOUND):
        seeds["fuzz_xml_reader"][f"sound-{i}"] = doc
    for i, doc in enumerate(xml_differential.BROKEN[-12:]):
        seeds["fuzz_xml_reader"][f"broken-{i}"] = doc

    container = xml_differential.CONTAINER
    epub3 = [("mimetype", b"application/epub+zip"), ("META-INF/container.xml", container),
             ("OEBPS/content.opf", xml_differential.EPUB3), ("OEBPS/images/cover art.jpg", b"\xff\xd8\xff")]
    epub2 = [("mimetype", b"application/epub+zip"), ("META-INF/container.xml", container),
             ("OEBPS/content.opf", xml_differential.EPUB2), ("OEBPS/cover.jpeg", b"\xff\xd8\xff")]
    comic = [("ComicInfo.xml", xml_differential.COMICINFO), ("p/page10.jpg", b"j"), ("p/page2.png", b"p"),
             ("__MACOSX/._x.jpg", b"m"), ("p/.hidden.gif", b"h"), ("p/page1.webp", b"w")]
    seeds["fuzz_book_metadata"]["epub3"] = archive(epub3)
    seeds["fuzz_book_metadata"]["epub2-stored"] = archive(epub2, zipfile.ZIP_STORED)
    seeds["fuzz_book_metadata"]["comic"] = archive(comic)
    seeds["fuzz_book_metadata"]["comic-plain"] = archive(comic[1:], zipfile.ZIP_STORED)
    broken = archive([("META-INF/container.xml", container),
                      ("OEBPS/content.opf", xml_differential.EPUB3.replace(b"</metadata>", b""))])
    seeds["fuzz_book_metadata"]["epub-broken-xml"] = broken
    whole = archive(epub3)
    seeds["fuzz_book_metadata"]["epub-cut"] = whole[: len(whole) * 2 // 3]

    for target, files in seeds.items():
        directory = os.path.join(root, target)
        os.makedirs(directory, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
    print(f"wrote {sum(len(f) for f in seeds.values())} seeds under {root}")


if __name__ == "__main__":
    main()
