#!/usr/bin/env python3
"""Draw the small cover image of the shelfd demo library.

    scripts/make-demo-cover.py [OUTPUT]    write the PNG (default examples/library/cover.png)
    scripts/make-demo-cover.py --check [OUTPUT]
                                           redraw into a temporary file and exit 1 if it
                                           differs from OUTPUT

The picture is a 48x72 palette image of a closed book. The compressed data is
written as stored deflate blocks by hand, so the bytes are the same whatever
zlib build Python uses. Python 3 standard library only.
"""

import argparse
import struct
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_output import write_or_check  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = REPO / "examples" / "library" / "cover.png"

WIDTH, HEIGHT = 48, 72
NAVY, GOLD, CREAM, INK = 0, 1, 2, 3
PALETTE = [
    (0x1F, 0x33, 0x50),  # cover cloth
    (0xD9, 0xA9, 0x3C),  # gilt
    (0xF3, 0xEA, 0xD3),  # title label
    (0x0F, 0x1A, 0x2A),  # edges and lettering
]


def draw():
    rows = [[NAVY] * WIDTH for _ in range(HEIGHT)]

    def fill(x0, y0, x1, y1, colour):  # inclusive corners
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                rows[y][x] = colour

    fill(0, 0, WIDTH - 1, 0, INK)                   # outline
    fill(0, HEIGHT - 1, WIDTH - 1, HEIGHT - 1, INK)
    fill(0, 0, 0, HEIGHT - 1, INK)
    fill(WIDTH - 1, 0, WIDTH - 1, HEIGHT - 1, INK)
    fill(4, 1, 5, HEIGHT - 2, GOLD)                 # gilt line along the spine
    fill(12, 14, 41, 31, CREAM)                     # title label
    fill(15, 18, 38, 19, INK)                       # two lines of "lettering"
    fill(18, 24, 35, 25, INK)
    fill(25, 46, 28, 49, GOLD)                      # a small lamp: flame
    fill(23, 50, 30, 53, GOLD)                      # and its body
    fill(21, 54, 32, 55, GOLD)                      # and its base
    return rows


def zlib_stored(raw):
    """A zlib stream of stored (uncompressed) deflate blocks."""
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
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


def build_png():
    raw = b"".join(b"\x00" + bytes(row) for row in draw())  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 3, 0, 0, 0)  # 8-bit palette
    palette = b"".join(bytes(colour) for colour in PALETTE)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib_stored(raw)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description="Draw the demo cover image.")
    parser.add_argument("output", nargs="?", default=str(DEFAULT_OUTPUT),
                        help="where to write the PNG (default: examples/library/cover.png)")
    parser.add_argument("--check", action="store_true",
                        help="redraw into a temporary file and fail if OUTPUT differs")
    args = parser.parse_args()
    data = build_png()
    return write_or_check("make-demo-cover", args.output, data, args.check,
                          "run scripts/make-demo-cover.py and commit the result")

if __name__ == "__main__":
    sys.exit(main())
