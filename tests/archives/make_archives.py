#!/usr/bin/env python3
"""Make the archives the archive tests read, with Python's zipfile and with
Info-ZIP's zip.

    make_archives.py OUTDIR [--huge]

Writes into OUTDIR (made if missing):
  stored.zip          stored entries, a directory entry, an empty entry
  deflated.zip        deflated text, incompressible bytes, an empty entry
  mixed.epub          an EPUB: "mimetype" stored first, the rest mixed
  zip64.zip           entries with ZIP64 extra fields (zipfile's force_zip64)
  descriptors.zip     every entry followed by a data descriptor
  comment.zip         a long archive comment
  empty-entries.zip   only empty entries, stored and deflated
  many.cbz            10,000 pages
  names.zip           names with UTF-8, spaces and URL delimiters
  infozip.zip         made by `zip -r`: deflated text, stored images
  infozip-stream.zip  made by `zip` writing to a pipe: data descriptors
  infozip-zip64.zip   made by `zip -fz`: ZIP64 everywhere
  encrypted.zip       made by `zip -P`: an encrypted entry (never served)
  bzip2.zip           a bzip2 entry (never served) beside a stored one
  huge.zip            with --huge: a 5 GiB stored entry as a sparse hole and
                      an entry after it whose header lies past 4 GiB
Every archive but huge.zip is a few megabytes at most. Prints the names of
the archives it wrote, one a line. Python 3 standard library and zip only
(an archive made by zip is left out when zip is missing).
"""

import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def pattern(first, count):
    """count bytes whose value depends on their offset: a wrong range shows."""
    out = bytearray(count)
    for i in range(count):
        x = (first + i) * 2654435761 & 0xFFFFFFFF
        out[i] = (x >> 13 ^ x >> 5) & 0xFF
    return bytes(out)


def text(lines):
    return "".join(f"<p>Line {i}: the quick brown fox jumps over the lazy dog.</p>\n"
                   for i in range(lines)).encode()


def add(zf, name, data, method, flags=0):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = method
    info.external_attr = 0o644 << 16
    info.flag_bits |= flags
    zf.writestr(info, data)


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek on: it then writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def make_zipfile_archives(out):
    made = []

    def archive(name, entries, comment=b""):
        path = os.path.join(out, name)
        with zipfile.ZipFile(path, "w") as zf:
            for entry in entries:
                add(zf, *entry)
            zf.comment = comment
        made.append(path)

    S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    archive("stored.zip", [("a.txt", b"stored text\n", S),
                           ("dir/", b"", S),
                           ("dir/pattern.bin", pattern(0, 100000), S),
                           ("empty.txt", b"", S)])
    archive("deflated.zip", [("chapter.xhtml", text(4000), D),
                             ("noise.bin", random.Random(1).randbytes(65536), D),
                             ("empty.css", b"", D)])
    archive("mixed.epub", [("mimetype", b"application/epub+zip", S),
                           ("META-INF/container.xml", text(3), D),
                           ("OEBPS/ch1.xhtml", text(300), D),
                           ("OEBPS/ch2.xhtml", text(500), D),
                           ("OEBPS/img/cover.png", pattern(7, 70000), S),
                           ("OEBPS/style.css", b"p { margin: 0 }\n", S)])
    archive("comment.zip", [("x.txt", b"x" * 1000, D), ("y.txt", b"y", S)],
            comment=b"an archive comment " + b"." * 3000)
    archive("empty-entries.zip", [("e1", b"", S), ("e2", b"", D), ("dir/e3", b"", D)])
    archive("names.zip", [("Kapitel \u00e4/Seite 1.xhtml", text(20), D),
                          ("with space.txt", b"space", S),
                          ("\u65e5\u672c\u8a9e/\u30da\u30fc\u30b8.png", pattern(3, 5000), S),
                          ("100% sure?.txt", b"percent and question mark", D),
                          ("a+b=c;d.txt", b"delimiters", S)])
    archive("many.cbz", [(f"pages/{i:05d}.jpg", pattern(i, 64 + i % 200), S if i % 3 else D)
                         for i in range(10000)])
    archive("bzip2.zip", [("b.txt", text(100), zipfile.ZIP_BZIP2), ("s.txt", b"stored", S)])

    path = os.path.join(out, "zip64.zip")
    with zipfile.ZipFile(path, "w") as zf:
        for name, data, method in [("big1.bin", pattern(0, 300000), S), ("big2.txt", text(2000), D)]:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = method
            with zf.open(info, "w", force_zip64=True) as f:
                f.write(data)
    made.append(path)

    stream = Unseekable()
    with zipfile.ZipFile(stream, "w") as zf:
        add(zf, "one.txt", text(100), D)
        add(zf, "two.bin", pattern(1, 9999), S)
        add(zf, "three.txt", b"", D)
    path = os.path.join(out, "descriptors.zip")
    with open(path, "wb") as f:
        f.write(stream.data)
    made.append(path)
    return made


def make_infozip_archives(out):
    if shutil.which("zip") is None:
        return []
    made = []
    with tempfile.TemporaryDirectory() as src:
        files = {"book/text/ch1.xhtml": text(400), "book/text/ch 2.xhtml": text(100),
                 "book/images/p1.jpg": pattern(11, 50000), "book/empty.txt": b""}
        for name, data in files.items():
            os.makedirs(os.path.join(src, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        env = dict(os.environ, TZ="UTC")

        def run_zip(name, args):
            path = os.path.join(out, name)
            if os.path.exists(path):
                os.unlink(path)
            subprocess.run(["zip", "-q", "-X"] + args(path), cwd=src, check=True, env=env)
            made.append(path)

        run_zip("infozip.zip", lambda p: ["-r", "-n", ".jpg", p, "book"])
        run_zip("infozip-zip64.zip", lambda p: ["-r", "-fz", p, "book"])
        run_zip("encrypted.zip", lambda p: ["-P", "secret", p, "book/text/ch1.xhtml"])
        # Written to a pipe, zip cannot go back to fill in the local headers.
        listing = "\n".join(sorted(files)) + "\n"
        piped = subprocess.run(["zip", "-q", "-X", "-", "-@"], cwd=src, input=listing.encode(),
                               stdout=subprocess.PIPE, check=True, env=env).stdout
        path = os.path.join(out, "infozip-stream.zip")
        with open(path, "wb") as f:
            f.write(piped)
        made.append(path)
    return made


HUGE_SIZE = (5 << 30) + 17
# Pieces of the huge entry that are written (the rest is a hole of zeros):
# its start, around 4 GiB, and its end.
HUGE_PIECES = [(0, 65536), ((4 << 30) - 32768, 65536), (HUGE_SIZE - 65536, 65536)]


def huge_entry_bytes(offset, count):
    """The bytes of the huge entry at [offset, offset + count)."""
    out = bytearray(count)
    for first, length in HUGE_PIECES:
        lo, hi = max(first, offset), min(first + length, offset + count)
        if lo < hi:
            out[lo - offset:hi - offset] = pattern(lo, hi - lo)
    return bytes(out)


def make_huge(out):
    """A stored 5 GiB entry (mostly a hole), then a deflated entry whose
    local header lies past 4 GiB, with ZIP64 fields and end records."""
    path = os.path.join(out, "huge.zip")
    entries = []
    crc = 0
    zeros = bytes(1 << 20)
    cuts = sorted({0, HUGE_SIZE} | {p for f, n in HUGE_PIECES for p in (f, f + n)})
    for lo, hi in zip(cuts, cuts[1:]):
        if any(f <= lo and hi <= f + n for f, n in HUGE_PIECES):
            crc = zlib.crc32(huge_entry_bytes(lo, hi - lo), crc)
        else:
            at = lo
            while at < hi:
                step = min(len(zeros), hi - at)
                crc = zlib.crc32(zeros[:step], crc)
                at += step
    after = text(50)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    after_raw = packer.compress(after) + packer.flush()
    with open(path, "wb") as f:
        for name, method, data_crc, size, raw in [(b"huge.bin", 0, crc, HUGE_SIZE, None),
                                                  (b"after.txt", 8, zlib.crc32(after), len(after), after_raw)]:
            header_at = f.tell()
            stored = size if raw is None else len(raw)
            extra = struct.pack("<HHQQ", 1, 16, size, stored)
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, method, 0, 0x5821, data_crc,
                                0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra)) + name + extra)
            data_at = f.tell()
            if raw is None:
                for first, length in HUGE_PIECES:
                    f.seek(data_at + first)
                    f.write(huge_entry_bytes(first, length))
                f.seek(data_at + size)
            else:
                f.write(raw)
            entries.append((name, method, data_crc, size, stored, header_at))
        directory_at = f.tell()
        for name, method, data_crc, size, stored, header_at in entries:
            extra = struct.pack("<HHQQQ", 1, 24, size, stored, header_at)
            f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031E, 45, 0, method, 0, 0x5821,
                                data_crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0,
                                0o644 << 16, 0xFFFFFFFF) + name + extra)
        end64_at = f.tell()
        size_cd = end64_at - directory_at
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, len(entries), len(entries),
                            size_cd, directory_at))
        f.write(struct.pack("<IIQI", 0x07064b50, 0, end64_at, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))
    return [path]


def make_all(out, huge=False):
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    made = make_zipfile_archives(out) + make_infozip_archives(out)
    if huge:
        made += make_huge(out)
    return made


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--huge"]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    for path in make_all(args[0], huge="--huge" in sys.argv[1:]):
        print(path)
