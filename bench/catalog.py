#!/usr/bin/env python3
"""The catalog on a folder of 10,000 EPUBs, beside a 1 KiB file, in one run.

    bench/catalog.py [--books N] [--rounds N] [--binary PATH] [--out FILE]

One shelfd (SHELFD_CATALOG=1) serves a data directory with N EPUBs (each
with a deflated package document, an author, a series and a stored cover),
one small file and one more EPUB in a subfolder. Every request is a new
connection (a new child, as every answer of shelfd is). Rounds interleave:

  file 1 KiB        GET of a 1 KiB file: the floor, fork included
  feed page 1       GET folder/?opds: 10,000 names listed and sorted, 50 books read
  feed page 200     GET folder/?opds&page=200: the last page
  JSON page 1       GET folder/?opds2
  newest page 1     GET folder/?opds&order=newest
  304               GET folder/?opds with If-None-Match: no book opened
  search (title)    GET ?opds&q=...: every book's metadata read, one match
  search (name)     GET ?opds&q=...: matched by file names alone

For each, the median and the worst time over the rounds in milliseconds,
and the ratio of the median to the 1 KiB file's. For the searches, the
connection child's peak resident memory (VmHWM, sampled from /proc while
it runs; the child's last sample is its peak so far). Then the time from
copying a new book onto the card until the next feed lists it.

Builds shelfd (Release) into bench/.build unless --binary is given.
Python 3 standard library only.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PASSWORD = "bench-catalog"

CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')


def package(i):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">\n'
            '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">\n'
            '<dc:identifier id="uid">urn:uuid:00000000-0000-0000-0000-%012d</dc:identifier>\n'
            '<dc:title>Collected Volume %d</dc:title>\n'
            '<dc:creator id="c">Author %d</dc:creator>\n'
            '<meta refines="#c" property="role" scheme="marc:relators">aut</meta>\n'
            '<dc:language>en</dc:language><dc:publisher>Bench Press</dc:publisher>\n'
            '<dc:description>%s</dc:description>\n'
            '<meta property="belongs-to-collection" id="s">Series %d</meta>\n'
            '<meta refines="#s" property="group-position">%d</meta>\n'
            '<meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>\n'
            '</metadata>\n<manifest>\n'
            '<item id="cover" href="images/cover.jpg" media-type="image/jpeg" properties="cover-image"/>\n'
            + "".join('<item id="ch%d" href="ch%d.xhtml" media-type="application/xhtml+xml"/>\n' % (c, c)
                      for c in range(20)) +
            '</manifest>\n<spine>' + "".join('<itemref idref="ch%d"/>' % c for c in range(20)) +
            '</spine>\n</package>\n') % (i, i, i % 997, "A long description of the book. " * 20, i % 50, i % 20)


def make_library(root, books):
    folder = os.path.join(root, "library")
    os.makedirs(os.path.join(root, "other"))
    os.makedirs(folder)
    cover = os.urandom(20000)
    chapter = ("<html xmlns='http://www.w3.org/1999/xhtml'><body>" + "<p>Words words words.</p>" * 20 +
               "</body></html>").encode()
    template = os.path.join(root, "template.epub")
    for i in range(books):
        path = os.path.join(folder, "book %05d.epub" % i)
        with zipfile.ZipFile(path, "w") as z:
            z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
            z.writestr("META-INF/container.xml", CONTAINER, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("OEBPS/content.opf", package(i), compress_type=zipfile.ZIP_DEFLATED)
            z.writestr(zipfile.ZipInfo("OEBPS/images/cover.jpg"), cover)
            # Chapters stored: only the directory and the package document
            # are read, and making 10,000 books stays quick.
            for c in range(20):
                z.writestr(zipfile.ZipInfo("OEBPS/ch%d.xhtml" % c), chapter)
        os.utime(path, (1600000000 + i, 1600000000 + i))
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"x" * 1024)
    shutil.copy(os.path.join(folder, "book 00000.epub"), template)
    return template


def exchange(port, target, headers=""):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, headers)).encode())
        data = bytearray()
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            data += piece
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def peak_memory_kib(server_pid, request):
    """Runs request() while sampling the connection child's VmHWM."""
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            for child in children(server_pid):
                try:
                    with open("/proc/%d/status" % child) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                peak[0] = max(peak[0], int(line.split()[1]))
                except OSError:
                    pass
            time.sleep(0.002)

    thread = threading.Thread(target=sample)
    thread.start()
    try:
        request()
    finally:
        done.set()
        thread.join()
    return peak[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--books", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--binary")
    parser.add_argument("--out")
    args = parser.parse_args()

    binary = args.binary
    if binary is None:
        build = os.path.join(HERE, ".build")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSHELFD_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j4", "--target", "shelfd"], check=True, stdout=subprocess.DEVNULL)
        binary = os.path.join(build, "shelfd")

    tmp = tempfile.mkdtemp(prefix="shelfd-catalog-bench-")
    server = None
    try:
        started = time.monotonic()
        template = make_library(os.path.join(tmp, "data"), args.books)
        print("made %d EPUBs in %.1f s" % (args.books, time.monotonic() - started), file=sys.stderr)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHELFD_")}
        env.update(SHELFD_PASSWORD=PASSWORD, SHELFD_PORT=str(port), SHELFD_CATALOG="1")
        server = subprocess.Popen([binary, os.path.join(tmp, "data")], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                prefix = exchange(port, "/_LOGIN_/" + PASSWORD)[1].decode()
                break
            except OSError:
                time.sleep(0.05)
        last_page = (args.books + 49) // 50
        tag_head, _ = exchange(port, "/%s/library/?opds" % prefix)
        tag = [l.split(": ", 1)[1] for l in tag_head.split("\r\n") if l.lower().startswith("etag:")][0]
        cases = [
            ("file 1 KiB", "/%s/small.txt" % prefix, ""),
            ("feed page 1", "/%s/library/?opds" % prefix, ""),
            ("feed page %d" % last_page, "/%s/library/?opds&page=%d" % (prefix, last_page), ""),
            ("JSON page 1", "/%s/library/?opds2" % prefix, ""),
            ("newest page 1", "/%s/library/?opds&order=newest" % prefix, ""),
            ("304", "/%s/library/?opds" % prefix, "If-None-Match: %s\r\n" % tag),
        ]
        times = {name: [] for name, _, _ in cases}
        for round_ in range(args.rounds):
            order = cases[round_ % len(cases):] + cases[:round_ % len(cases)]
            for name, target, headers in order:
                t0 = time.perf_counter()
                head, body = exchange(port, target, headers)
                times[name].append((time.perf_counter() - t0) * 1000)
                assert head.startswith("HTTP/1.1 200") or head.startswith("HTTP/1.1 304"), head[:40]
        wanted = args.books * 4321 // 10000
        searches = [
            ("search (title)", "/%s/?opds&q=volume+%d" % (prefix, wanted)),
            ("search (name)", "/%s/?opds&q=book+%05d" % (prefix, wanted)),
        ]
        memory = {}
        for name, target in searches:
            times[name] = []
            for _ in range(3):
                result = {}
                t0 = time.perf_counter()
                kib = peak_memory_kib(server.pid, lambda: result.update(body=exchange(port, target)[1]))
                times[name].append((time.perf_counter() - t0) * 1000)
                memory[name] = max(memory.get(name, 0), kib)
                assert b"Collected Volume %d<" % wanted in result["body"], result["body"][:300]

        floor = statistics.median(times["file 1 KiB"])
        lines = ["| request | median ms | worst ms | x 1 KiB file | child peak memory |",
                 "|---|---:|---:|---:|---:|"]
        for name, values in times.items():
            median = statistics.median(values)
            lines.append("| %s | %.2f | %.2f | %.1f | %s |" % (
                name, median, max(values), median / floor,
                ("%d KiB" % memory[name]) if name in memory else ""))

        # A book copied onto the card is in the next feed.
        t0 = time.perf_counter()
        shutil.copy(template, os.path.join(tmp, "data", "other", "new arrival.epub"))
        _, body = exchange(port, "/%s/other/?opds" % prefix)
        assert b"Collected Volume 0" in body
        lines.append("")
        lines.append("A book copied onto the card is in the feed of the next request: copy and feed took %.1f ms."
                     % ((time.perf_counter() - t0) * 1000))
        lines.append("")
        lines.append("%d EPUBs (%d rounds), binary %s (%d bytes), %s" % (
            args.books, args.rounds, os.path.basename(binary), os.path.getsize(binary),
            time.strftime("%Y-%m-%d")))
        text = "\n".join(lines) + "\n"
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text)
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
