#!/usr/bin/env python3
"""One whole life of a server, step by step, against any way of starting it
(a binary directly, under a system-call filter, under an emulator):

    scenario.py [--runner 'COMMAND ARGS'] BINARY

start with the start-up line on port 0, login, whole files, ranges, 416,
HEAD, 304, 404, the redirect, an index, stored and deflated archive entries,
the catalog (feeds whose metadata is inflated from the books, a search over
every folder, 304, a comic's page),
a preflight and a cross-origin answer, a large body by sendfile, more
connections than the child cap, a bad request, the slow-reader cut,
requests pipelined on a kept connection and its idle limit, and an entry of
the data directory deleted: exit status 0, and a kept connection that waited
for its next request closed.

Every step checks the server is still alive; a server killed by a signal is
reported with it (SIGSYS: "Bad system call", a call outside the filter). A
child killed so shows as an answer that never came. Exit status 0 when every
step passed, 1 otherwise, with one line per failed step.

Python 3 standard library only.
"""

import argparse
import array
import gzip
import os
import re
import select
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

PASSWORD = "android-scenario"
ORIGIN = "https://appassets.androidplatform.net"
CHILD_CAP = 2
TIMEOUT_SECONDS = 3       # head and send timeout: the slow-reader cut comes after 1 to 2 of them
KEEP_ALIVE_SECONDS = 2    # how long a kept connection waits for its next request
START_SECONDS = 60        # for the start-up line; emulated starts are slow on a busy machine
ANSWER_SECONDS = 60       # for one answer
LARGE_SIZE = (8 << 20) + 12345  # several sendfile calls of 2 MiB
SLOW_SIZE = 256 << 20     # sparse: more than any socket buffer holds

LINE_RE = re.compile(r"^http://127\.0\.0\.1:(\d+)/([0-9A-F]{16})/$")


class StepFailed(Exception):
    pass


def offset_bytes(count):
    """4-byte big-endian words holding their own offsets: a wrong range shows."""
    words = array.array("I", range(0, count + 3, 4))
    if sys.byteorder == "little":
        words.byteswap()
    return words.tobytes()[:count]


CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')
PACKAGE = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="u">'
           '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="u">urn:uuid:tale</dc:identifier>'
           '<dc:title>A Tale Told Twice</dc:title><dc:creator>Ann Teller</dc:creator><dc:language>en</dc:language>'
           '</metadata><manifest><item id="c" href="cover.png" media-type="image/png" properties="cover-image"/>'
           '</manifest><spine/></package>')
COVER = b"\x89PNG\r\n\x1a\n" + offset_bytes(3000)
BOOK = offset_bytes(200_003)
LARGE = offset_bytes(LARGE_SIZE)
INDEX = b"<html><body>The shelf</body></html>\n"
PAGE = offset_bytes(70_000)
CHAPTER = b"<html><body>" + b"Call me reader. " * 2000 + b"</body></html>\n"


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def describe_status(status):
    """A Popen return code in words; the death by SIGSYS said plainly."""
    if status is None:
        return "running"
    if status < 0 or status > 128:
        number = -status if status < 0 else status - 128
        words = "killed by %s" % signal_name(number)
        if number == signal.SIGSYS:
            words += " (Bad system call: a call outside the filter)"
        return words
    return "exit status %d" % status


# ---------------------------------------------------------------------------
# Talking to the server


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0] if lines and sep else ""
        self.status = int(self.status_line.split()[1]) if self.status_line.startswith("HTTP/1.1 ") else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def header(self, name):
        return self.headers.get(name.lower())


def connect(port, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(ANSWER_SECONDS)
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(s):
    data = bytearray()
    while True:
        piece = s.recv(1 << 20)
        if not piece:
            return bytes(data)
        data += piece


def exchange(port, raw_request):
    with connect(port) as s:
        s.sendall(raw_request)
        try:
            raw = read_to_end(s)
        except ConnectionResetError:
            raise StepFailed("the connection was reset without an answer")
        except socket.timeout:
            raise StepFailed("no answer within %d s" % ANSWER_SECONDS)
    if not raw:
        raise StepFailed("the connection closed without an answer (a child that died, "
                         "of SIGSYS for one, ends so)")
    return Answer(raw)


def kept_request(method, path, *lines):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (method, path, "".join(l + "\r\n" for l in lines))).encode("latin-1")


def request(method, path, *lines):
    """A request whose answer closes the connection (the server keeps
    connections open for the keep_alive step)."""
    return kept_request(method, path, "Connection: close", *lines)


def read_kept_answer(s, pending, bodiless):
    """The next answer on a kept connection, read by its Content-Length
    (none after HEAD), and the bytes past it; (None, bytes) when the
    connection ended first."""
    while b"\r\n\r\n" not in pending:
        piece = s.recv(65536)
        if not piece:
            return None, pending
        pending += piece
    end = pending.index(b"\r\n\r\n") + 4
    answer = Answer(bytes(pending[:end]))
    length = 0 if bodiless else int(answer.header("content-length") or 0)
    while len(pending) < end + length:
        piece = s.recv(65536)
        if not piece:
            return None, pending
        pending += piece
    return Answer(bytes(pending[:end + length])), pending[end + length:]


def expect(condition, message):
    if not condition:
        raise StepFailed(message)


def expect_status(answer, status):
    expect(answer.status == status, "expected %d, got %r" % (status, answer.status_line or answer.raw[:80]))


def children_of(pid):
    """PIDs of the live (not yet reaped) children of pid, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != b"Z":
            found.append(int(entry))
    return found


def wait_until(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


# ---------------------------------------------------------------------------
# The data directory


def make_library(root):
    root = Path(root)
    (root / "shelf").mkdir()
    (root / "book.epub").write_bytes(BOOK)
    (root / "shelf" / "index.html").write_bytes(INDEX)
    (root / "large.bin").write_bytes(LARGE)
    with open(root / "movie.mkv", "wb") as f:
        f.truncate(SLOW_SIZE)
    with zipfile.ZipFile(root / "comic.cbz", "w") as z:
        z.writestr(zipfile.ZipInfo("pages/001.bin"), PAGE, compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("OEBPS/ch1.xhtml"), CHAPTER, compress_type=zipfile.ZIP_DEFLATED)
    (root / "notes.txt").write_bytes(b"deleted at the end\n")
    # The catalog's books: a package document and a ComicInfo.xml to inflate
    # and read, a cover and pages to find.
    (root / "books" / "deeper").mkdir(parents=True)
    with zipfile.ZipFile(root / "books" / "tale.epub", "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml", CONTAINER, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf", PACKAGE, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("OEBPS/cover.png"), COVER)
    with zipfile.ZipFile(root / "books" / "deeper" / "strip.cbz", "w") as z:
        for number in (10, 2, 1):
            z.writestr(zipfile.ZipInfo("p%d.png" % number), COVER + bytes([number]))
        z.writestr("ComicInfo.xml", "<ComicInfo><Title>Strip</Title></ComicInfo>", compress_type=zipfile.ZIP_DEFLATED)


# ---------------------------------------------------------------------------
# The steps


class Scenario:
    def __init__(self, command, work_dir):
        self.command = command
        self.work = Path(work_dir)
        self.data = self.work / "data"
        self.data.mkdir()
        make_library(self.data)
        self.process = None
        self.port = None
        self.prefix = None
        self.stderr_path = self.work / "server.stderr"
        self.results = []
        self.idle = None  # a kept connection left waiting (keep_alive)

    def path(self, name):
        return "/%s/%s" % (self.prefix, name)

    def alive(self):
        return self.process is not None and self.process.poll() is None

    # -- start and end --

    def launch(self, data, stderr_path):
        """Starts a server on data; returns (process, port, prefix) once its
        start-up line came."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHELFD_")}
        env.update(SHELFD_PASSWORD=PASSWORD, SHELFD_PORT="0", SHELFD_ANNOUNCE="1", SHELFD_ARCHIVE_ENTRIES="1",
                   SHELFD_CATALOG="1", SHELFD_ALLOW_ORIGINS=ORIGIN, SHELFD_MAX_CHILDREN=str(CHILD_CAP),
                   SHELFD_TIMEOUT_SECONDS=str(TIMEOUT_SECONDS), SHELFD_KEEP_ALIVE_SECONDS=str(KEEP_ALIVE_SECONDS))
        with open(stderr_path, "wb") as err:
            process = subprocess.Popen(self.command + [str(data)], env=env, cwd=self.work,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        line = b""
        deadline = time.monotonic() + START_SECONDS
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], 0.2)
            if ready:
                piece = os.read(process.stdout.fileno(), 4096)
                if not piece:
                    break
                line += piece
        if not line.endswith(b"\n"):
            try:
                process.wait(timeout=0.5)  # a server that is ending tells how
            except subprocess.TimeoutExpired:
                pass
            status = describe_status(process.poll())
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            raise StepFailed("no start-up line (%s)%s" % (status, self.stderr_tail(stderr_path)))
        match = LINE_RE.match(line.decode("latin-1").rstrip("\n"))
        expect(match, "start-up line %r is not the base URL" % line)
        port, prefix = int(match.group(1)), match.group(2)
        expect(port != 0, "port 0 in the start-up line")
        return process, port, prefix

    def start(self):
        self.process, self.port, self.prefix = self.launch(self.data, self.stderr_path)

    def stderr_tail(self, path=None):
        try:
            text = (path or self.stderr_path).read_text(errors="replace").strip()
        except OSError:
            return ""
        return "; stderr: " + text[-300:] if text else ""

    def stop(self):
        if self.idle is not None:
            self.idle.close()
        if self.process is None:
            return
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()

    # -- the answers --

    def login(self):
        answer = exchange(self.port, request("GET", "/_LOGIN_/" + PASSWORD))
        expect_status(answer, 200)
        expect(answer.body.decode("latin-1") == self.prefix, "login body %r, not the prefix" % answer.body[:40])

    def whole_file(self):
        answer = exchange(self.port, request("GET", self.path("book.epub")))
        expect_status(answer, 200)
        expect(answer.header("content-type") == "application/epub+zip", "type %r" % answer.header("content-type"))
        expect(answer.header("content-length") == str(len(BOOK)), "length %r" % answer.header("content-length"))
        expect(answer.body == BOOK, "the body differs from the file (%d bytes)" % len(answer.body))
        self.etag = answer.header("etag")
        expect(self.etag, "no ETag")

    def ranges(self):
        size = len(BOOK)
        for value, first, last in (("bytes=1000-1999", 1000, 1999), ("bytes=-100", size - 100, size - 1),
                                   ("bytes=199000-", 199000, size - 1)):
            answer = exchange(self.port, request("GET", self.path("book.epub"), "Range: " + value))
            expect_status(answer, 206)
            expect(answer.header("content-range") == "bytes %d-%d/%d" % (first, last, size),
                   "%s: Content-Range %r" % (value, answer.header("content-range")))
            expect(answer.body == BOOK[first:last + 1], "%s: wrong bytes" % value)

    def range_not_satisfiable(self):
        answer = exchange(self.port, request("GET", self.path("book.epub"), "Range: bytes=%d-" % len(BOOK)))
        expect_status(answer, 416)
        expect(answer.header("content-range") == "bytes */%d" % len(BOOK), "Content-Range %r" % answer.header("content-range"))

    def head(self):
        answer = exchange(self.port, request("HEAD", self.path("book.epub")))
        expect_status(answer, 200)
        expect(answer.header("content-length") == str(len(BOOK)), "length %r" % answer.header("content-length"))
        expect(answer.body == b"", "HEAD got %d bytes of body" % len(answer.body))

    def not_modified(self):
        answer = exchange(self.port, request("GET", self.path("book.epub"), "If-None-Match: " + self.etag))
        expect_status(answer, 304)
        expect(answer.body == b"", "a 304 with a body")

    def not_found(self):
        expect_status(exchange(self.port, request("GET", self.path("missing.epub"))), 404)

    def redirect(self):
        answer = exchange(self.port, request("GET", self.path("shelf")))
        expect_status(answer, 302)
        expect(answer.header("location") == self.path("shelf/"), "Location %r" % answer.header("location"))

    def index(self):
        answer = exchange(self.port, request("GET", self.path("shelf/")))
        expect_status(answer, 200)
        expect(answer.body == INDEX, "not the index file")

    def archive_entries(self):
        stored = exchange(self.port, request("GET", self.path("comic.cbz/pages/001.bin"), "Range: bytes=10-4009"))
        expect_status(stored, 206)
        expect(stored.body == PAGE[10:4010], "stored entry: wrong bytes")
        deflated = exchange(self.port, request("GET", self.path("comic.cbz/OEBPS/ch1.xhtml"), "Accept-Encoding: gzip"))
        expect_status(deflated, 200)
        expect(deflated.header("content-encoding") == "gzip", "deflated entry without gzip coding")
        expect(gzip.decompress(deflated.body) == CHAPTER, "deflated entry does not decode to the entry")
        expect_status(exchange(self.port, request("GET", self.path("comic.cbz/pages/002.bin"))), 404)

    def catalog(self):
        feed = exchange(self.port, request("GET", self.path("?opds")))
        expect_status(feed, 200)
        expect(b"<feed" in feed.body and b"/books/?opds" in feed.body, "the top folder's feed lists no books folder")
        books = exchange(self.port, request("GET", self.path("books/?opds2")))
        expect_status(books, 200)
        expect(b"A Tale Told Twice" in books.body and b"Ann Teller" in books.body, "no title or author from the book")
        expect(b"tale.epub/OEBPS/cover.png" in books.body, "no cover link")
        again = exchange(self.port, request("GET", self.path("books/?opds2"), "If-None-Match: " + books.header("etag")))
        expect_status(again, 304)
        found = exchange(self.port, request("GET", self.path("?opds&q=strip")))
        expect_status(found, 200)
        expect(b"deeper/strip.cbz?opds-page={pageNumber}" in found.body, "the search found no comic below")
        page = exchange(self.port, request("GET", self.path("books/deeper/strip.cbz?opds-page=1")))
        expect_status(page, 200)
        expect(page.body == COVER + bytes([2]), "page 1 is not the second page in natural order")
        cover = exchange(self.port, request("GET", self.path("books/tale.epub/OEBPS/cover.png")))
        expect(cover.body == COVER, "the cover link does not give the cover")

    def preflight(self):
        answer = exchange(self.port, request("OPTIONS", self.path("book.epub"), "Origin: " + ORIGIN,
                                             "Access-Control-Request-Method: GET"))
        expect_status(answer, 204)
        expect(answer.header("access-control-allow-origin") == ORIGIN,
               "Access-Control-Allow-Origin %r" % answer.header("access-control-allow-origin"))
        ranged = exchange(self.port, request("GET", self.path("book.epub"), "Origin: " + ORIGIN, "Range: bytes=0-9"))
        expect_status(ranged, 206)
        expect(ranged.header("access-control-allow-origin") == ORIGIN, "a cross-origin range without its line")

    def large_body(self):
        answer = exchange(self.port, request("GET", self.path("large.bin")))
        expect_status(answer, 200)
        expect(answer.body == LARGE,
               "large body: %d bytes, not the file's %d" % (len(answer.body), LARGE_SIZE))

    def bad_request(self):
        answer = exchange(self.port, b"GET /x\r\n\r\n")
        expect_status(answer, 400)
        expect(b"Can't parse request." in answer.body, "not the parse error page")

    def child_cap(self):
        """CHILD_CAP clients that send half a head hold every slot; one more
        waits in the backlog, unanswered, until one of them goes away. A
        holder's head deadline (TIMEOUT_SECONDS) also frees its slot: a try
        where that came first (a slow start of the children) shows nothing,
        and is made again."""
        for _ in range(3):
            if self.child_cap_try():
                return
        raise StepFailed("the holders' head deadline passed in every try before the cap could be seen")

    def child_cap_try(self):
        pid = self.process.pid
        expect(wait_until(lambda: not children_of(pid), 20), "children left before the cap step")
        holders = []
        try:
            for _ in range(CHILD_CAP):
                s = connect(self.port)
                s.sendall(b"GET /")
                holders.append(s)
            expect(wait_until(lambda: len(children_of(pid)) == CHILD_CAP, 20),
                   "%d children for %d waiting clients" % (len(children_of(pid)), CHILD_CAP))
            with connect(self.port) as waiting:
                waiting.sendall(request("GET", "/_LOGIN_/" + PASSWORD))
                ready, _, _ = select.select([waiting], [], [], 0.5)
                if ready and select.select(holders, [], [], 0)[0]:
                    return False  # a holder got its 408: its slot was free
                expect(not ready, "answered past the cap of %d children" % CHILD_CAP)
                expect(len(children_of(pid)) == CHILD_CAP, "more children than the cap")
                holders.pop(0).close()
                answer = Answer(read_to_end(waiting))
                expect_status(answer, 200)
                expect(answer.body.decode("latin-1") == self.prefix, "the waiting login got %r" % answer.body[:40])
        finally:
            for s in holders:
                s.close()
        expect(wait_until(lambda: not children_of(pid), 20), "children left after the cap step")
        return True

    def slow_reader_cut(self):
        """A reader that stops taking bytes is cut within two timeouts."""
        pid = self.process.pid
        with connect(self.port, receive_buffer=65536) as s:
            s.sendall(request("GET", self.path("movie.mkv")))
            got = 0
            while got < 64 * 1024:
                piece = s.recv(65536)
                expect(piece, "the answer ended after %d bytes" % got)
                got += len(piece)
            stopped = time.monotonic()
            expect(wait_until(lambda: not children_of(pid), 2 * TIMEOUT_SECONDS + 15),
                   "the child of a reader that stopped is still there %d s later" % (2 * TIMEOUT_SECONDS + 15))
            took = time.monotonic() - stopped
            expect(took >= TIMEOUT_SECONDS - 0.5, "cut %.1f s after the stop, before the timeout" % took)

    def keep_alive(self):
        """Three requests written at once on one connection get their three
        answers on it (the other steps ask for the close); the idle limit then
        closes it. One more kept connection is left waiting for its next
        request: the card's end must close it (deleted_entry)."""
        path = self.path("book.epub")
        with connect(self.port) as s:
            s.sendall(kept_request("GET", path, "Range: bytes=100-199") + kept_request("HEAD", path) +
                      kept_request("GET", self.path("comic.cbz/pages/001.bin")))
            pending = bytearray()
            for what, bodiless in (("range", False), ("HEAD", True), ("entry", False)):
                answer, pending = read_kept_answer(s, pending, bodiless)
                expect(answer is not None, "%s: the kept connection ended without its answer" % what)
                expect(answer.header("connection") is None, "%s: Connection %r on a kept answer"
                       % (what, answer.header("connection")))
                if what == "range":
                    expect_status(answer, 206)
                    expect(answer.body == BOOK[100:200], "range: wrong bytes")
                elif what == "HEAD":
                    expect_status(answer, 200)
                    expect(answer.header("content-length") == str(len(BOOK)), "HEAD: length %r"
                           % answer.header("content-length"))
                else:
                    expect_status(answer, 200)
                    expect(answer.body == PAGE, "entry: wrong bytes")
            started = time.monotonic()
            expect(s.recv(1) == b"", "bytes after the three answers")
            took = time.monotonic() - started
            expect(KEEP_ALIVE_SECONDS - 0.5 <= took <= KEEP_ALIVE_SECONDS + 10,
                   "the idle limit of %d s closed the connection after %.1f s" % (KEEP_ALIVE_SECONDS, took))
        self.idle = connect(self.port)
        self.idle.sendall(kept_request("GET", "/_LOGIN_/" + PASSWORD))
        answer, _ = read_kept_answer(self.idle, bytearray(), False)
        expect(answer is not None and answer.body.decode("latin-1") == self.prefix, "the kept login failed")

    def deleted_entry(self):
        """Also: the kept connection that keep_alive left waiting for its
        next request ends with the server."""
        (self.data / "notes.txt").unlink()
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise StepFailed("still running 30 s after an entry of the data directory was deleted")
        expect(status == 0, "ended with %s, not exit status 0%s" % (describe_status(status), self.stderr_tail()))
        if self.idle is not None:
            with self.idle:
                self.idle.settimeout(10)
                expect(self.idle.recv(1) == b"", "bytes on a kept connection at the card's end")

    # -- the run --

    STEPS = ("start", "login", "whole_file", "ranges", "range_not_satisfiable", "head", "not_modified",
             "not_found", "redirect", "index", "archive_entries", "catalog", "preflight", "large_body", "bad_request",
             "child_cap", "slow_reader_cut", "keep_alive", "deleted_entry")

    def run(self):
        """Runs every step; after the server has died no further step is
        tried. Returns the list of (step, None or failure text)."""
        try:
            for step in self.STEPS:
                if step != "start" and not self.alive():
                    self.results.append((step, "not run: the server has ended (%s)" % describe_status(self.process.poll())))
                    break
                try:
                    getattr(self, step)()
                    failure = None
                except StepFailed as failed:
                    failure = str(failed)
                except Exception as error:  # a socket error, an answer that cannot be read
                    failure = "%s: %s" % (type(error).__name__, error)
                if failure and self.process is not None and step != "deleted_entry":
                    time.sleep(0.2)
                    ended = self.process.poll()
                    if ended is not None and describe_status(ended) not in failure:
                        failure += "; the server has ended: %s" % describe_status(ended)
                self.results.append((step, failure))
                if step == "start" and failure:
                    break
        finally:
            self.stop()
        return self.results

    def died_of_sigsys(self):
        status = self.process.poll() if self.process else None
        return status is not None and (status == -signal.SIGSYS or status == 128 + signal.SIGSYS)


def run_scenario(command, work_dir):
    """Runs the whole scenario with `command + [DATA_DIR]`; returns (ok,
    lines) where lines has one entry per step."""
    scenario = Scenario(command, work_dir)
    results = scenario.run()
    lines = ["%-22s %s" % (step, "ok" if failure is None else "FAIL: " + failure) for step, failure in results]
    ok = all(failure is None for _, failure in results) and len(results) == len(Scenario.STEPS)
    return ok, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runner", default="", help="a command the binary is started under")
    parser.add_argument("binary")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="shelfd-scenario-") as work:
        ok, lines = run_scenario(shlex.split(args.runner) + [os.path.abspath(args.binary)], work)
    print("\n".join(lines))
    print("scenario: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
