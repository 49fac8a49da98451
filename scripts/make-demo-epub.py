#!/usr/bin/env python3
"""Build the demo EPUB of the shelfd demo library from examples/epub-src/.

    scripts/make-demo-epub.py [OUTPUT]    write the book (default examples/library/book.epub)
    scripts/make-demo-epub.py --check [OUTPUT]
                                          rebuild into a temporary file and exit 1 if it
                                          differs from OUTPUT (or is missing)

Exits 2 if the sources themselves are broken (missing file, bad XML).

The archive holds, in this order: the `mimetype` entry, META-INF/container.xml,
the package document named by container.xml, then the manifest items in
manifest order. Only files named there are packed; a file in the source folder
that nothing names is an error, so stray files cannot slip into the book.

The output is byte-for-byte reproducible: every entry has the same fixed
timestamp and permissions, and every entry is stored (not deflated), so the
bytes do not depend on the zlib build that Python happens to use. The book is
a few kilobytes, so compression would gain nothing worth the risk.

Python 3 standard library only.
"""

import argparse
import io
import posixpath
import sys
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_output import write_or_check  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SOURCE_DIR = REPO / "examples" / "epub-src"
DEFAULT_OUTPUT = REPO / "examples" / "library" / "book.epub"

MIMETYPE = b"application/epub+zip"
CONTAINER = "META-INF/container.xml"
# Fixed time of every entry: 2024-01-01 00:00:00, the book's modification date.
ENTRY_TIME = (2024, 1, 1, 0, 0, 0)

NS_CONTAINER = "{urn:oasis:names:tc:opendocument:xmlns:container}"
NS_OPF = "{http://www.idpf.org/2007/opf}"


class BuildError(Exception):
    pass


def read_source(name):
    path = SOURCE_DIR / name
    if not path.is_file():
        raise BuildError(f"missing source file examples/epub-src/{name}")
    return path.read_bytes()


def parse_xml(name, data):
    try:
        return ET.fromstring(data)
    except ET.ParseError as e:
        raise BuildError(f"examples/epub-src/{name} is not well-formed XML: {e}") from None


def entry_names():
    """Archive names after `mimetype`, in archive order."""
    container = parse_xml(CONTAINER, read_source(CONTAINER))
    rootfile = container.find(f"{NS_CONTAINER}rootfiles/{NS_CONTAINER}rootfile")
    if rootfile is None or not rootfile.get("full-path"):
        raise BuildError(f"{CONTAINER} names no rootfile")
    opf_name = rootfile.get("full-path")
    opf = parse_xml(opf_name, read_source(opf_name))
    opf_dir = posixpath.dirname(opf_name)

    names = [CONTAINER, opf_name]
    for item in opf.iterfind(f"{NS_OPF}manifest/{NS_OPF}item"):
        href = item.get("href", "")
        name = posixpath.normpath(posixpath.join(opf_dir, href))
        if not href or name.startswith("../") or name in names:
            raise BuildError(f"bad or repeated manifest href {href!r} in {opf_name}")
        names.append(name)

    present = set()
    for path in SOURCE_DIR.rglob("*"):
        if path.is_file() and not path.name.startswith("."):
            present.add(path.relative_to(SOURCE_DIR).as_posix())
    unused = sorted(present - set(names))
    if unused:
        raise BuildError("source files not named by container.xml or the manifest: "
                         + ", ".join(unused))
    return names


def add_entry(archive, name, data):
    info = zipfile.ZipInfo(name, date_time=ENTRY_TIME)
    info.compress_type = zipfile.ZIP_STORED
    info.create_system = 3  # Unix, whatever system builds the book
    info.external_attr = 0o100644 << 16  # regular file, rw-r--r--
    archive.writestr(info, data)


def build_epub():
    names = entry_names()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        # Readers recognise an EPUB by this first, stored entry without extra fields.
        add_entry(archive, "mimetype", MIMETYPE)
        for name in names:
            add_entry(archive, name, read_source(name))
    return buffer.getvalue()


def main():
    parser = argparse.ArgumentParser(description="Build the demo EPUB from examples/epub-src/.")
    parser.add_argument("output", nargs="?", default=str(DEFAULT_OUTPUT),
                        help="where to write the book (default: examples/library/book.epub)")
    parser.add_argument("--check", action="store_true",
                        help="rebuild into a temporary file and fail if OUTPUT differs")
    args = parser.parse_args()

    try:
        data = build_epub()
    except BuildError as e:
        print(f"make-demo-epub: {e}", file=sys.stderr)
        return 2

    return write_or_check("make-demo-epub", args.output, data, args.check,
                          "run scripts/make-demo-epub.py and commit the result")

if __name__ == "__main__":
    sys.exit(main())
