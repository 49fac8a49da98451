#!/usr/bin/env python3
"""Writes a large PDF whose cross-reference table sits at its end.

    make_big_pdf.py OUTPUT [MEBIBYTES]

Page 1 is small and lies at the start of the file: it shows PAGE_ONE_TEXT in
Helvetica. Page 2 carries the bulk, one content stream of filler comments,
so the file reaches the asked size (default 24 MiB) while page 1 needs only
a few kilobytes of it. The trailer, the cross-reference table and startxref
are written last, as in any PDF that was not linearised: a reader must fetch
the file's end before it can find page 1.

Python 3 standard library only.
"""

import sys

PAGE_ONE_TEXT = "Shelf range check: page one is drawn"
PAGE_TWO_TEXT = "Page two, far behind the filler"
FILLER_LINE = b"% filler line that keeps page two long and page one far from the end\n"


def content_stream(text, filler_bytes=0):
    """A content stream drawing text at the top left, followed by comment
    lines (ignored by any renderer) up to about filler_bytes more."""
    ops = ("BT /F1 24 Tf 72 720 Td (%s) Tj ET\n" % text).encode("ascii")
    lines = filler_bytes // len(FILLER_LINE)
    return ops + FILLER_LINE * lines


def build(mebibytes):
    page_two_filler = mebibytes * 1024 * 1024
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        None,  # 4: page 1 content
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /Font << /F1 5 0 R >> >> /Contents 7 0 R >>",
        None,  # 7: page 2 content, the bulk of the file
    ]
    streams = {4: content_stream(PAGE_ONE_TEXT), 7: content_stream(PAGE_TWO_TEXT, page_two_filler)}

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number
        if number in streams:
            data = streams[number]
            out += b"<< /Length %d >>\nstream\n" % len(data)
            out += data
            out += b"\nendstream"
        else:
            out += body
        out += b"\nendobj\n"

    xref_at = len(out)
    out += b"xref\n0 %d\n" % (len(objects) + 1)
    out += b"0000000000 65535 f \n"
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\n" % (len(objects) + 1)
    out += b"startxref\n%d\n%%%%EOF\n" % xref_at
    return bytes(out)


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    mebibytes = int(sys.argv[2]) if len(sys.argv) == 3 else 24
    with open(sys.argv[1], "wb") as f:
        f.write(build(mebibytes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
