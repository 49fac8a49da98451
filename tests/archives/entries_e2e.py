#!/usr/bin/env python3
"""Archive entries served by the real shelfd binary, against Python's zipfile.

    entries_e2e.py SHELFD_BINARY [unittest options]

The data directory holds the archives of make_archives.py (the 5 GiB sparse
one included) and, beside them under plain/, a plain copy of many of their
entries with the same modification time. With SHELFD_ARCHIVE_ENTRIES=1:

- every file entry of every archive, fetched by URL, decodes (gzip for
  deflated entries) to exactly zipfile's bytes;
- a stored entry is answered as its plain copy is: the same status and
  header lines (only the entity tag differs) for plain requests, HEAD,
  ranges of every kind, If-Range and If-None-Match;
- a deflated entry is its plain copy's answer with "Content-Encoding:
  gzip", "Vary: Accept-Encoding", the gzip member's length and no ranges;
  a Range is ignored; a client that rules gzip out gets 406;
- what names no served entry in a readable archive (a directory, an
  encrypted or bzip2 entry, a missing name) gets 404, and so does a path
  past an archive that cannot be read; a path past a file that is no
  archive at all gets that file, as without the setting;
- without the setting every such URL gets the archive.

Python 3 standard library (and curl, for one check with a real client).
"""

import concurrent.futures
import gzip
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import make_archives  # noqa: E402
from shelfd_process import start_shelfd, stop_shelfd  # noqa: E402

SHELFD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
PASSWORD = "entries-pw"
FIXED_MTIME = 1614834367  # Thu, 04 Mar 2021 05:06:07 GMT
# What every entry answer carries: a book's scripts and plugins stay off.
ENTRY_POLICY = "script-src 'none'; object-src 'none'"
# Every many.cbz entry is fetched; these many of them also get a plain copy.
CBZ_COPY_STEP = 97


def exchange(port, request, timeout=60):
    """Sends raw request bytes, reads until the server closes: (status,
    headers as a list of (name, value), body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = bytearray()
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            data += piece
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return status, headers, body


class Server:
    def __init__(self, data_dir, archive_entries):
        self.data_dir = data_dir
        self.archive_entries = archive_entries

    def start(self):
        settings = {"SHELFD_ARCHIVE_ENTRIES": "1"} if self.archive_entries else {}
        self.process, self.port, self.prefix = start_shelfd(SHELFD, self.data_dir, PASSWORD, settings)
        return self

    def stop(self):
        stop_shelfd(self.process)

    def path(self, name):
        return "/%s/%s" % (self.prefix, urllib.parse.quote(name, safe="/"))

    def get(self, name, method="GET", headers=()):
        request = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, self.path(name))
        request += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        return exchange(self.port, request.encode("latin-1"))


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def without(headers, *names):
    """The header lines but Date and the named ones, in order."""
    drop = {"date"} | {n.lower() for n in names}
    return [(k, v) for k, v in headers if k.lower() not in drop]


def entry_name(info):
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437").decode("utf-8", "surrogateescape")


def served(info):
    return not info.is_dir() and not info.flag_bits & 1 and info.compress_type in (0, 8)


class Library:
    """The archives, their entries as zipfile reads them, and the plain copies."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="shelfd-entries-")
        archives = make_archives.make_all(self.root, huge=True)
        self.archives = [os.path.basename(a) for a in archives]
        self.entries = {}  # archive name -> list of ZipInfo
        self.copies = set()  # (archive, entry) pairs that have a plain copy
        self.expected = {}  # archive name -> {entry name: zipfile's bytes}
        for path in archives:
            name = os.path.basename(path)
            with zipfile.ZipFile(path) as zf:
                self.entries[name] = zf.infolist()
                self.expected[name] = {i.filename: zf.read(i) for i in zf.infolist()
                                       if served(i) and i.file_size < 1 << 30}
                for i, info in enumerate(zf.infolist()):
                    if not served(info) or info.file_size > 1 << 30:
                        continue
                    if name == "many.cbz" and i % CBZ_COPY_STEP:
                        continue
                    copy = os.path.join(self.root, "plain", name, entry_name(info))
                    os.makedirs(os.path.dirname(copy), exist_ok=True)
                    with open(copy, "wb") as f:
                        f.write(zf.read(info))
                    self.copies.add((name, entry_name(info)))
        for base, dirs, files in os.walk(self.root):
            for item in dirs + files:
                os.utime(os.path.join(base, item), (FIXED_MTIME, FIXED_MTIME))

    def read(self, archive, info):
        return self.expected[archive][info.filename]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


LIBRARY = None
SERVER = None


def setUpModule():
    global LIBRARY, SERVER
    if SHELFD is None:
        raise RuntimeError("usage: entries_e2e.py SHELFD_BINARY")
    LIBRARY = Library()
    SERVER = Server(LIBRARY.root, archive_entries=True).start()


def tearDownModule():
    if SERVER:
        SERVER.stop()
    if LIBRARY:
        LIBRARY.remove()


def decoded(headers, body):
    return gzip.decompress(body) if header(headers, "Content-Encoding") == "gzip" else body


class EveryEntry(unittest.TestCase):
    def test_every_entry_decodes_to_zipfiles_bytes(self):
        jobs = [(a, info) for a in LIBRARY.archives for info in LIBRARY.entries[a]
                if served(info) and info.file_size < 1 << 30]

        def fetch(job):
            archive, info = job
            status, headers, body = SERVER.get(archive + "/" + entry_name(info))
            problems = []
            if status != 200:
                problems.append("status %d" % status)
            elif decoded(headers, body) != LIBRARY.read(archive, info):
                problems.append("bytes differ")
            expected_coding = "gzip" if info.compress_type == 8 else None
            if header(headers, "Content-Encoding") != expected_coding:
                problems.append("Content-Encoding %r" % header(headers, "Content-Encoding"))
            if header(headers, "Content-Length") != str(len(body)):
                problems.append("Content-Length %r for %d bytes" % (header(headers, "Content-Length"), len(body)))
            return ["%s/%s: %s" % (archive, entry_name(info), p) for p in problems]

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            problems = [p for result in pool.map(fetch, jobs) for p in result]
        self.assertGreater(len(jobs), 10000)
        self.assertEqual(problems[:20], [])


def copies_with_method(method):
    """(archive, name, info) of each entry with a plain copy beside it whose
    compression method is method."""
    for archive, name in sorted(LIBRARY.copies):
        info = next(i for i in LIBRARY.entries[archive] if entry_name(i) == name)
        if info.compress_type == method:
            yield archive, name, info


class LikeItsPlainCopy(unittest.TestCase):
    """A stored entry answers as the same bytes in a plain file do."""

    def stored_copies(self):
        return copies_with_method(zipfile.ZIP_STORED)

    def compare(self, archive, name, method="GET", headers=(), if_range=None):
        """if_range: "own" adds If-Range with each answer's own tag, "other"
        with a tag that matches neither."""
        entry_path, plain_path = archive + "/" + name, "plain/%s/%s" % (archive, name)

        def asked(path):
            if if_range is None:
                return headers
            tag = header(SERVER.get(path, "HEAD")[1], "ETag") if if_range == "own" else '"other"'
            return headers + (("If-Range", tag),)
        entry = SERVER.get(entry_path, method, asked(entry_path))
        plain = SERVER.get(plain_path, method, asked(plain_path))
        note = "%s/%s %s %r" % (archive, name, method, headers)
        self.assertEqual(entry[0], plain[0], note)
        self.assertEqual(without(entry[1], "ETag", "Content-Security-Policy"),
                         without(plain[1], "ETag", "Content-Security-Policy"), note)
        self.assertEqual(header(entry[1], "Content-Security-Policy"),
                         ENTRY_POLICY if entry[0] in (200, 206, 304) else None, note)
        # A plain file carries the line only when no extension typed it
        # (the e2e content type tests tell which).
        self.assertIn(header(plain[1], "Content-Security-Policy"), (None, ENTRY_POLICY), note)
        self.assertEqual(entry[2], plain[2], note)
        return entry

    def test_plain_head_and_ranges(self):
        rng = random.Random(3)
        count = 0
        for archive, name, info in self.stored_copies():
            size = info.file_size
            status, headers, _ = self.compare(archive, name)
            etag = header(headers, "ETag")
            self.assertRegex(etag or "", r'^"[0-9a-f-]+"$', name)
            self.compare(archive, name, "HEAD")
            ranges = ["bytes=0-0", "bytes=-1", "bytes=%d-" % (size // 2), "bytes=-%d" % (size + 5),
                      "bytes=%d-%d" % (size // 3, size // 3 + 99), "bytes=%d-" % size, "bytes=%d-%d" % (size + 1, size + 9)]
            if count % 5 == 0:
                ranges += ["bytes=%d-%d" % tuple(sorted(rng.randrange(size + 2) for _ in range(2)))
                           for _ in range(3)] if size else []
            for value in ranges:
                self.compare(archive, name, headers=(("Range", value),))
            self.compare(archive, name, headers=(("Range", "bytes=1-2"),), if_range="own")
            self.compare(archive, name, headers=(("Range", "bytes=1-2"),), if_range="other")
            status, _, body = SERVER.get(archive + "/" + name, headers=(("If-None-Match", etag),))
            self.assertEqual((status, body), (304, b""), name)
            count += 1
        self.assertGreater(count, 20)

    def test_entity_tags_differ_between_entries(self):
        tags = {}
        for archive, name, _ in self.stored_copies():
            tags[(archive, name)] = header(SERVER.get(archive + "/" + name, "HEAD")[1], "ETag")
        self.assertEqual(len(set(tags.values())), len(tags))


class DeflatedEntries(unittest.TestCase):
    def deflated_copies(self):
        return copies_with_method(zipfile.ZIP_DEFLATED)

    def test_gzip_member_beside_its_plain_copy(self):
        count = 0
        for archive, name, info in self.deflated_copies():
            status, headers, body = SERVER.get(archive + "/" + name)
            p_status, p_headers, p_body = SERVER.get("plain/%s/%s" % (archive, name))
            self.assertEqual((status, p_status), (200, 200), name)
            self.assertEqual(gzip.decompress(body), p_body, name)
            self.assertEqual(len(body), 10 + info.compress_size + 8, name)
            coding = header(p_headers, "Content-Encoding")
            expected = []
            for key, value in without(p_headers, "ETag", "Accept-Ranges", "Content-Security-Policy"):
                if key == "Content-Length":
                    value = str(len(body))
                expected.append((key, value))
            got = without(headers, "ETag", "Content-Encoding", "Vary", "Content-Security-Policy")
            self.assertEqual(got, expected, name)
            self.assertEqual(header(headers, "Content-Security-Policy"), ENTRY_POLICY, name)
            self.assertEqual(header(headers, "Content-Encoding"), coding + ", gzip" if coding else "gzip", name)
            self.assertEqual(header(headers, "Vary"), "Accept-Encoding", name)
            etag = header(headers, "ETag")
            # HEAD: the same block; a Range is ignored; a match is 304.
            head = SERVER.get(archive + "/" + name, "HEAD")
            self.assertEqual((head[0], without(head[1]), head[2]), (200, without(headers), b""), name)
            ranged = SERVER.get(archive + "/" + name, headers=(("Range", "bytes=0-9"),))
            self.assertEqual((ranged[0], ranged[2]), (200, body), name)
            self.assertEqual(SERVER.get(archive + "/" + name, headers=(("If-None-Match", etag),))[0], 304, name)
            count += 1
        self.assertGreater(count, 10)

    def test_accept_encoding(self):
        cases = [(None, 200), ("gzip, deflate, br", 200), ("identity", 406), ("gzip;q=0", 406),
                 ("*;q=0", 406), ("br, *", 200), ("", 406)]
        for value, expected in cases:
            headers = () if value is None else (("Accept-Encoding", value),)
            status, got, body = SERVER.get("mixed.epub/OEBPS/ch1.xhtml", headers=headers)
            self.assertEqual(status, expected, value)
            if status == 406:
                self.assertIn(b"406 Not Acceptable", body)
                self.assertEqual(header(got, "Content-Type"), "text/html; charset=UTF-8")
            # A stored entry has no coding to refuse.
            self.assertEqual(SERVER.get("mixed.epub/mimetype", headers=headers)[0], 200, value)

    def test_real_client_decodes(self):
        curl = shutil.which("curl")
        if curl is None:
            self.skipTest("curl is not installed")
        url = "http://127.0.0.1:%d%s" % (SERVER.port, SERVER.path("deflated.zip/chapter.xhtml"))
        got = subprocess.run([curl, "-sS", "--compressed", url], stdout=subprocess.PIPE, check=True).stdout
        info = next(i for i in LIBRARY.entries["deflated.zip"] if i.filename == "chapter.xhtml")
        self.assertEqual(got, LIBRARY.read("deflated.zip", info))


class PastFourGiB(unittest.TestCase):
    def test_ranges_of_the_huge_entry_and_the_entry_after_it(self):
        size = make_archives.HUGE_SIZE
        for first, length in make_archives.HUGE_PIECES:
            for lo, hi in [(first, first + length - 1), (first + 100, first + 4000)]:
                status, headers, body = SERVER.get("huge.zip/huge.bin", headers=(("Range", "bytes=%d-%d" % (lo, hi)),))
                self.assertEqual(status, 206)
                self.assertEqual(header(headers, "Content-Range"), "bytes %d-%d/%d" % (lo, hi, size))
                self.assertEqual(body, make_archives.huge_entry_bytes(lo, hi - lo + 1))
        status, headers, _ = SERVER.get("huge.zip/huge.bin", "HEAD")
        self.assertEqual((status, header(headers, "Content-Length")), (200, str(size)))
        info = LIBRARY.entries["huge.zip"][1]
        status, headers, body = SERVER.get("huge.zip/after.txt")
        self.assertEqual(gzip.decompress(body), LIBRARY.read("huge.zip", info))


class NoEntry(unittest.TestCase):
    def test_names_without_a_served_entry_are_not_found(self):
        """In a readable archive: 404, not the whole archive, which a reader
        asking for an optional file could not use."""
        cases = [("stored.zip", "dir/"), ("stored.zip", "dir"), ("stored.zip", "missing.txt"),
                 ("stored.zip", "a.txt/more"), ("encrypted.zip", "book/text/ch1.xhtml"),
                 ("bzip2.zip", "b.txt"), ("mixed.epub", "OEBPS"), ("mixed.epub", "META-INF/com.apple.ibooks.display-options.xml")]
        for archive, rest in cases:
            for method in ("GET", "HEAD"):
                status, headers, body = SERVER.get(archive + "/" + rest, method)
                self.assertEqual(status, 404, archive + "/" + rest)
                self.assertEqual(header(headers, "Content-Type"), "text/html; charset=UTF-8")
                self.assertEqual(b"File not found." in body, method == "GET", archive + "/" + rest)

    def test_archives_that_cannot_be_read_have_no_entries(self):
        """A path past an archive that cannot be read (a damaged directory, a
        download whose directory is not written yet) is not found; a path
        past a file that is no archive at all gets that file, as without the
        setting; each file's own name, with or without a final "/", gets the
        whole file."""
        with open(os.path.join(LIBRARY.root, "stored.zip"), "rb") as f:
            whole_archive = f.read()
        cases = {"cut.zip": whole_archive[:-30], "partial.epub.part": whole_archive[: len(whole_archive) // 2]}
        for name, data in cases.items():
            with open(os.path.join(LIBRARY.root, name), "wb") as f:
                f.write(data)
        for name in cases:
            for method in ("GET", "HEAD"):
                status, headers, _ = SERVER.get(name + "/a.txt", method)
                self.assertEqual(status, 404, name + "/a.txt")
        plain = "plain/stored.zip/a.txt"
        status, headers, body = SERVER.get(plain + "/x")
        whole = SERVER.get(plain)
        self.assertEqual((status, without(headers), body), (whole[0], without(whole[1]), whole[2]), plain + "/x")
        for name in ("stored.zip", "cut.zip", "partial.epub.part", plain):
            status, headers, body = SERVER.get(name + "/")
            whole = SERVER.get(name)
            self.assertEqual(whole[0], 200, name)
            self.assertEqual((status, without(headers), body), (whole[0], without(whole[1]), whole[2]), name)

    def test_without_the_setting_every_entry_url_gets_the_archive(self):
        server = Server(LIBRARY.root, archive_entries=False).start()
        try:
            for archive, rest in [("mixed.epub", "OEBPS/ch1.xhtml"), ("stored.zip", "a.txt"),
                                  ("huge.zip", "after.txt"), ("stored.zip", "missing.txt")]:
                status, headers, body = server.get(archive + "/" + rest, "HEAD")
                whole = server.get(archive, "HEAD")
                self.assertEqual((status, without(headers)), (whole[0], without(whole[1])), archive)
                self.assertIsNone(header(headers, "Content-Encoding"))
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
