#!/usr/bin/env python3
"""Draw the small comic of the shelfd demo library.

    scripts/make-demo-comic.py [OUTPUT]    write the comic (default examples/library/comic.cbz)
    scripts/make-demo-comic.py --check [OUTPUT]
                                           rebuild into memory and exit 1 if it differs
                                           from OUTPUT (or is missing)

A comic book archive of three 48x72 pages (p1.png, p2.png, p10.png: their
natural order is not their byte order) and a ComicInfo.xml with the title,
the series and the writer. Every entry is stored, with a fixed timestamp,
and the PNGs hold stored deflate blocks, so the bytes are the same whatever
zlib build Python uses. Python 3 standard library only.
"""

import argparse
import io
import struct
import sys
import zipfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_output import write_or_check  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = REPO / "examples" / "library" / "comic.cbz"

WIDTH, HEIGHT = 48, 72
PALETTE = [(0x1F, 0x33, 0x50), (0xD9, 0xA9, 0x3C), (0xF4, 0xEE, 0xDC), (0x20, 0x1A, 0x14)]
NAVY, GOLD, CREAM, INK = range(4)
TIMESTAMP = (2024, 1, 1, 0, 0, 0)

COMIC_INFO = """<?xml version="1.0" encoding="utf-8"?>
<ComicInfo>
  <Title>The Lamp on the Shelf</Title>
  <Series>Night Shelf</Series>
  <Number>1</Number>
  <Writer>The shelfd demo authors</Writer>
  <Summary>Three panels, drawn for the shelfd demo library. Dedicated to the public domain (CC0 1.0).</Summary>
  <Year>2024</Year>
  <LanguageISO>en</LanguageISO>
  <PageCount>3</PageCount>
</ComicInfo>
"""


def draw(page):
    """Page 1, 2 or 3: a frame, and as many lamps as the page's number."""
    rows = [[CREAM] * WIDTH for _ in range(HEIGHT)]

    def fill(x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                rows[y][x] = colour

    fill(0, 0, WIDTH - 1, 1, INK)
    fill(0, HEIGHT - 2, WIDTH - 1, HEIGHT - 1, INK)
    fill(0, 0, 1, HEIGHT - 1, INK)
    fill(WIDTH - 2, 0, WIDTH - 1, HEIGHT - 1, INK)
    fill(2, 50, WIDTH - 3, HEIGHT - 3, NAVY)        # the shelf
    for lamp in range(page):
        x = 8 + lamp * 13
        fill(x + 2, 30, x + 4, 33, GOLD)            # flame
        fill(x, 34, x + 6, 44, GOLD)                # body
        fill(x - 1, 45, x + 7, 49, INK)             # base
    return rows


def zlib_stored(raw):
    out = bytearray(b"\x78\x01")
    limit = 0xFFFF
    for start in range(0, max(len(raw), 1), limit):
        block = raw[start:start + limit]
        final = 1 if start + limit >= len(raw) else 0
        out += struct.pack("<BHH", final, len(block), len(block) ^ 0xFFFF)
        out += block
    out += struct.pack(">I", zlib.adler32(raw))
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(page):
    raw = b"".join(b"\x00" + bytes(row) for row in draw(page))
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 3, 0, 0, 0)
    palette = b"".join(bytes(colour) for colour in PALETTE)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib_stored(raw)) + chunk(b"IEND", b""))


def build_comic():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        # Written out of natural order, as scanners often leave them.
        for name, page in (("p10.png", 3), ("p1.png", 1), ("p2.png", 2)):
            info = zipfile.ZipInfo(name, TIMESTAMP)
            info.external_attr = 0o644 << 16
            z.writestr(info, png(page))
        info = zipfile.ZipInfo("ComicInfo.xml", TIMESTAMP)
        info.external_attr = 0o644 << 16
        z.writestr(info, COMIC_INFO.encode())
    return out.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("output", nargs="?", default=str(DEFAULT_OUTPUT))
    args = parser.parse_args()
    return write_or_check("make-demo-comic", args.output, build_comic(), args.check,
                          "run scripts/make-demo-comic.py")


if __name__ == "__main__":
    sys.exit(main())
