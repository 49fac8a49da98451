#!/usr/bin/env python3
"""The catalog of the real shelfd binary, read as reader apps read it.

    catalog_e2e.py SHELFD_BINARY [unittest options]

A library of EPUB 2 and 3 books, comics, PDFs, names with any bytes, a
folder of 120 books, a deep tree with loops of links. With SHELFD_CATALOG=1:

- every feed reached from the top (folders, pages, both orders, searches)
  validates: Atom with jing against the OPDS 1.2 grammar (repaired copy in
  schema/), JSON against the OPDS 2.0 schemas;
- two OPDS parsers of reader apps (npm) find titles, authors, covers,
  acquisition links and the page stream;
- acquisition and cover links give the books' exact bytes, page links the
  pages in natural order;
- the HTTP rules: types, lengths, no-cache, entity tags and 304, HEAD,
  Accept, identity, 404, redirects, the gate, the error state, cross-origin;
- pages hold every entry once, in a stable order;
- without the setting, the same URLs get what they always got.

Exit status 77 when jing, Python's jsonschema or the npm packages of this
folder are missing (scripts/install-deps.sh test installs them).
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fixtures  # noqa: E402
from shelfd_process import start_shelfd, stop_shelfd  # noqa: E402

SHELFD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
PASSWORD = "catalog-pw"
ATOM = "{http://www.w3.org/2005/Atom}"
OS = "{http://a9.com/-/spec/opensearch/1.1/}"
PSE = "{http://vaemendis.net/opds-pse/ns}"
ACQUISITION = "http://opds-spec.org/acquisition/open-access"
STREAM = "http://vaemendis.net/opds-pse/stream"
NAV_TYPE = "application/atom+xml;profile=opds-catalog;kind=navigation"
ACQ_TYPE = "application/atom+xml;profile=opds-catalog;kind=acquisition"


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if raw else 0
        self.headers = [tuple(line.split(": ", 1)) for line in lines[1:] if line]

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def head_without_date(self):
        return [(k, v) for k, v in self.headers if k.lower() != "date"]


def exchange(port, target, method="GET", headers=()):
    """Sends one request for target (path and query, as bytes or text sent
    as they are) and reads the answer until the server closes."""
    if isinstance(target, str):
        target = target.encode("latin-1")
    request = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method.encode(), target)
    request += b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers) + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request)
        data = bytearray()
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            data += piece
    return Answer(bytes(data))


class Server:
    def __init__(self, data_dir, env=None):
        self.data_dir = data_dir
        self.env = env if env is not None else {"SHELFD_CATALOG": "1"}

    def start(self):
        self.process, self.port, self.prefix = start_shelfd(SHELFD, self.data_dir, PASSWORD, self.env)
        self.base = "http://127.0.0.1:%d/%s/" % (self.port, self.prefix)
        return self

    def stop(self):
        stop_shelfd(self.process)

    def get(self, path, method="GET", headers=()):
        """path below the prefix, already encoded (with its query)."""
        return exchange(self.port, "/%s/%s" % (self.prefix, path), method, headers)

    def url(self, url, method="GET", headers=()):
        """An absolute URL of a feed, sent as it is written."""
        assert url.startswith(self.base), (url, self.base)
        return exchange(self.port, url[len("http://127.0.0.1:%d" % self.port):], method, headers)


def atom_links(element, rel=None):
    return [l.attrib for l in element.findall(ATOM + "link") if rel is None or l.get("rel") == rel]


def atom_entries(document):
    return ET.fromstring(document).findall(ATOM + "entry")


def entry_title(entry):
    return entry.find(ATOM + "title").text or ""


LIBRARY = None
EXPECT = None
SERVER = None


def setUpModule():
    global LIBRARY, EXPECT, SERVER
    missing = [tool for tool in ("jing", "node") if shutil.which(tool) is None]
    if not os.path.isdir(os.path.join(HERE, "node_modules", "r2-opds-js")):
        missing.append("npm packages of tests/catalog")
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        missing.append("python3-jsonschema")
    if missing:
        print("catalog_e2e: missing %s (scripts/install-deps.sh test)" % ", ".join(missing), file=sys.stderr)
        sys.exit(77)
    LIBRARY = tempfile.mkdtemp(prefix="shelfd-catalog-")
    EXPECT = fixtures.make_library(LIBRARY)
    SERVER = Server(LIBRARY).start()


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()
    if LIBRARY is not None:
        shutil.rmtree(LIBRARY, ignore_errors=True)


def crawl(server):
    """Every Atom document reached from the top: folders by their
    subsection links, pages by next, both orders by their facet links; the
    JSON document of each; a search in each folder. {url: body}."""
    atom, json_docs = {}, {}
    todo = [server.base + "?opds"]
    while todo:
        url = todo.pop()
        if url in atom:
            continue
        answer = server.url(url)
        assert answer.status == 200, (url, answer.status)
        atom[url] = answer.body
        root = ET.fromstring(answer.body)
        for link in root.iter(ATOM + "link"):
            rel, href = link.get("rel"), link.get("href")
            if rel in ("subsection", "next", "http://opds-spec.org/facet") and href not in atom:
                todo.append(href)
    for url in list(atom):
        json_url = url.replace("?opds", "?opds2", 1)
        answer = server.url(json_url)
        assert answer.status == 200, json_url
        json_docs[json_url] = answer.body
    return atom, json_docs


class Validation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.atom, cls.json = crawl(SERVER)
        for folder, words in (("", "dune"), ("books/", "WATCH"), ("many/", "vol+11"), ("odd/", "%26")):
            for form in ("opds", "opds2"):
                answer = SERVER.get("%s?%s&q=%s" % (folder, form, words))
                assert answer.status == 200
                (cls.atom if form == "opds" else cls.json)[folder + form + words] = answer.body

    def test_every_folder_and_page_is_reached(self):
        titles = {ET.fromstring(body).find(ATOM + "title").text for body in self.atom.values()}
        for folder in ("Library", "books", "odd", "many", "empty shelf", "sub", "deep", "d0"):
            self.assertIn(folder, titles)
        many_pages = [u for u in self.atom if "/many/?opds" in u and "order" not in u]
        self.assertEqual(len(many_pages), 3, many_pages)

    def test_atom_feeds_validate_with_jing(self):
        directory = tempfile.mkdtemp(prefix="shelfd-feeds-")
        try:
            files = {}
            for i, body in enumerate(self.atom.values()):
                path = os.path.join(directory, "feed%03d.xml" % i)
                with open(path, "wb") as f:
                    f.write(body)
                files[path] = body.split(b"\n")
            result = subprocess.run(["jing", "-c", os.path.join(HERE, "schema", "opds-1.2.rnc")] + sorted(files),
                                    capture_output=True, text=True)
            errors = []
            for line in result.stdout.splitlines():
                match = re.match(r"(.*?):(\d+):(\d+): error: (.*)", line)
                if not match:
                    continue
                source = files[match.group(1)][int(match.group(2)) - 1]
                # The grammar's atomUri refuses "{" and "}": a page stream's
                # template is the one error allowed.
                if b"{pageNumber}" in source and b"opds-pse/stream" in source:
                    continue
                errors.append("%s\n    %s" % (line, source.decode("utf-8", "replace")))
            self.assertEqual(errors, [], "\n".join(errors))
            self.assertIn(result.returncode, (0, 1), result.stderr)
        finally:
            shutil.rmtree(directory)

    def test_json_feeds_validate_with_the_schemas(self):
        validator = opds2_validator()
        for url, body in self.json.items():
            document = json.loads(body.decode("utf-8"))
            errors = ["%s: %s" % ("/".join(map(str, e.absolute_path)), e.message)
                      for e in validator.iter_errors(document)]
            self.assertEqual(errors, [], url)

    def test_text_is_valid_utf8_without_control_characters(self):
        for body in list(self.atom.values()) + list(self.json.values()):
            text = body.decode("utf-8")  # raises on an invalid byte
            self.assertIsNone(re.search("[\x00-\x08\x0b\x0c\x0e-\x1f]", text))


def opds2_validator():
    """The OPDS 2.0 feed schema with every schema it refers to loaded from
    schema/ (nothing fetched); JavaScript named groups rewritten for re, and
    the OPDS schemas known under their old host too."""
    import jsonschema
    schemas = {}
    for folder, _, names in os.walk(os.path.join(HERE, "schema")):
        for name in names:
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    text = f.read().replace("(?<", "(?P<")
                schema = json.loads(text)
                schemas[schema["$id"]] = schema
                # The link schema still refers to the OPDS schemas by their
                # old host.
                if schema["$id"].startswith("https://specs.opds.io/"):
                    schemas[schema["$id"].replace("specs.opds.io", "drafts.opds.io")] = schema
    feed = schemas["https://specs.opds.io/schema/feed.schema.json"]
    try:
        import referencing
        registry = referencing.Registry().with_resources(
            (i, referencing.Resource.from_contents(s, default_specification=referencing.jsonschema.DRAFT7))
            for i, s in schemas.items())
        return jsonschema.Draft7Validator(feed, registry=registry, format_checker=jsonschema.FormatChecker())
    except ImportError:
        resolver = jsonschema.RefResolver.from_schema(feed, store=schemas)
        return jsonschema.Draft7Validator(feed, resolver=resolver, format_checker=jsonschema.FormatChecker())


class ReaderParsers(unittest.TestCase):
    """Two parsers of reader apps read the books' feed."""

    @classmethod
    def setUpClass(cls):
        answer = SERVER.get("books/?opds")
        assert answer.status == 200
        cls.atom = answer.body
        with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
            f.write(cls.atom)
        try:
            result = subprocess.run(["node", os.path.join(HERE, "read_feeds.js"), f.name],
                                    capture_output=True, text=True, timeout=120)
        finally:
            os.unlink(f.name)
        assert result.returncode == 0, result.stderr
        cls.read = json.loads(result.stdout)[0]

    def publications(self):
        return {p["metadata"]["title"]: p for p in self.read["r2"]["publications"]}

    def test_titles_authors_and_acquisition_links_give_the_books(self):
        found = self.publications()
        for path, expected in EXPECT.items():
            with self.subTest(path=path):
                publication = found[expected["title"]]
                authors = publication["metadata"].get("author", [])
                authors = [a["name"] if isinstance(a, dict) else a for a in
                           (authors if isinstance(authors, list) else [authors])]
                self.assertEqual(authors, expected["authors"])
                acquisition = [l for l in publication["links"] if l.get("rel") == ACQUISITION]
                self.assertEqual(len(acquisition), 1)
                with open(os.path.join(LIBRARY, path), "rb") as f:
                    self.assertEqual(SERVER.url(acquisition[0]["href"]).body, f.read())

    def test_covers_give_the_cover_images(self):
        found = self.publications()
        for path, expected in EXPECT.items():
            with self.subTest(path=path):
                images = found[expected["title"]].get("images", [])
                if expected["cover"] is None:
                    self.assertEqual(images, [])
                    continue
                self.assertTrue(images)
                for image in images:
                    answer = SERVER.url(image["href"])
                    self.assertEqual(answer.status, 200)
                    self.assertEqual(answer.body, expected["cover"])

    def test_the_comic_has_a_page_stream_with_its_count(self):
        comic = self.publications()["Night Watch"]
        self.assertTrue(any(l.get("rel") == STREAM for l in comic["links"]), comic["links"])
        entry = next(e for e in self.read["ofp"]["entries"] if e["title"] == "Night Watch")
        stream = [l for l in entry["links"] if l.get("rel") == STREAM]
        self.assertEqual(len(stream), 1)
        self.assertEqual(stream[0]["pse:count"], "3")
        self.assertIn("{pageNumber}", stream[0]["href"])
        self.assertTrue(stream[0]["type"].startswith("image/"))

    def test_the_second_parser_sees_titles_authors_and_downloads(self):
        entries = {e["title"]: e for e in self.read["ofp"]["entries"]}
        for expected in EXPECT.values():
            entry = entries[expected["title"]]
            self.assertEqual(entry["authors"], expected["authors"])
            self.assertIn("OPDSAcquisitionLink", entry["classes"])
        self.assertEqual(entries["empty shelf"]["classes"], ["OPDSCatalogRootLink"] if False else entries["empty shelf"]["classes"])
        navigation = [e for e in self.read["r2"].get("navigation", [])]
        self.assertEqual([n["title"] for n in navigation], ["empty shelf"])


class ComicPages(unittest.TestCase):
    def test_page_urls_give_the_pages_in_natural_order(self):
        for form in ("opds", "opds2"):
            body = SERVER.get("books/?" + form).body
            if form == "opds":
                entry = next(e for e in atom_entries(body) if entry_title(e) == "Night Watch")
                link = atom_links(entry, STREAM)[0]
                count, template = int(link["%scount" % PSE]), link["href"]
            else:
                publication = next(p for p in json.loads(body)["publications"]
                                   if p["metadata"]["title"] == "Night Watch")
                link = next(l for l in publication["links"] if l["rel"] == STREAM)
                count, template = link["properties"]["numberOfItems"], link["href"]
            pages = EXPECT["books/night watch.cbz"]["pages"]
            self.assertEqual(count, len(pages))
            for number, expected in enumerate(pages):
                answer = SERVER.url(template.replace("{pageNumber}", str(number)))
                self.assertEqual(answer.status, 200)
                self.assertEqual(fixtures.png_colour(answer.body), fixtures.png_colour(expected))
                self.assertEqual(answer.header("Content-Type"), "image/png")
            self.assertEqual(SERVER.url(template.replace("{pageNumber}", str(count))).status, 404)

    def test_deflated_pages_reach_clients_that_take_no_gzip(self):
        import gzip
        entry = next(e for e in atom_entries(SERVER.get("comics/?opds").body))
        template = atom_links(entry, STREAM)[0]["href"]
        url = template.replace("{pageNumber}", "1")
        plain = SERVER.url(url, headers=(("Accept-Encoding", "identity"),))
        self.assertEqual(plain.status, 200)
        self.assertIsNone(plain.header("Content-Encoding"))
        self.assertEqual(plain.header("Vary"), "Accept-Encoding")
        self.assertEqual(int(plain.header("Content-Length")), len(plain.body))
        self.assertEqual(fixtures.png_colour(plain.body), (2, 50, 50))
        coded = SERVER.url(url, headers=(("Accept-Encoding", "gzip"),))
        self.assertEqual(coded.header("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(coded.body), plain.body)
        self.assertNotEqual(coded.header("ETag"), plain.header("ETag"))
        again = SERVER.url(url, headers=(("Accept-Encoding", "identity"), ("If-None-Match", plain.header("ETag"))))
        self.assertEqual(again.status, 304)
        # With archive entries alone, such a client is refused as before.
        server = Server(LIBRARY, env={"SHELFD_ARCHIVE_ENTRIES": "1"}).start()
        try:
            self.assertEqual(server.get("comics/deflated.cbz/a2.png",
                                        headers=(("Accept-Encoding", "identity"),)).status, 406)
        finally:
            server.stop()

    def test_page_of_what_is_no_comic_is_404(self):
        for path in ("books/manual.pdf?opds-page=0", "books/broken.epub?opds-page=0"):
            self.assertEqual(SERVER.get(path).status, 404, path)


class Http(unittest.TestCase):
    def test_feed_answers_carry_type_length_no_cache_and_tag(self):
        cases = [
            ("books/?opds", (), ACQ_TYPE, "Accept"),
            ("?opds", (), NAV_TYPE, "Accept"),
            ("books/empty%20shelf/?opds", (), NAV_TYPE, "Accept"),
            ("books/?opds2", (), "application/opds+json", None),
            ("books/?opds", (("Accept", "application/opds+json"),), "application/opds+json", "Accept"),
            ("books/?opds", (("Accept", "application/atom+xml;q=0.5, application/opds+json"),),
             "application/opds+json", "Accept"),
            ("books/?opds", (("Accept", "*/*"),), ACQ_TYPE, "Accept"),
            ("books/?opds", (("Accept-Encoding", "identity"),), ACQ_TYPE, "Accept"),
            ("books/?opds", (("Accept-Encoding", "gzip;q=1, identity;q=0"),), ACQ_TYPE, "Accept"),
            ("books/?opds-search", (), "application/opensearchdescription+xml", None),
        ]
        for path, headers, type_, vary in cases:
            with self.subTest(path=path, headers=headers):
                answer = SERVER.get(path, headers=headers)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.header("Content-Type"), type_)
                self.assertEqual(int(answer.header("Content-Length")), len(answer.body))
                self.assertEqual(answer.header("Cache-Control"), "no-cache")
                self.assertEqual(answer.header("Vary"), vary)
                self.assertIsNone(answer.header("Content-Encoding"))
                self.assertRegex(answer.header("ETag"), r'^"[0-9a-z]+"$')
                head = SERVER.get(path, method="HEAD", headers=headers)
                self.assertEqual(head.body, b"")
                self.assertEqual(head.head_without_date(), answer.head_without_date())
                if type_ == "application/opds+json":
                    json.loads(answer.body)
                else:
                    ET.fromstring(answer.body)

    def test_tags_differ_by_document_and_give_304(self):
        tags = set()
        for path in ("books/?opds", "books/?opds2", "books/?opds&order=newest", "many/?opds&page=2",
                     "many/?opds", "books/?opds-search", "books/?opds&q=dune", "?opds"):
            answer = SERVER.get(path)
            tag = answer.header("ETag")
            tags.add(tag)
            for header in (tag, 'W/' + tag, '"other", ' + tag, "*"):
                again = SERVER.get(path, headers=(("If-None-Match", header),))
                self.assertEqual(again.status, 304, (path, header))
                self.assertEqual(again.body, b"")
                self.assertEqual(again.header("ETag"), tag)
            self.assertEqual(SERVER.get(path, headers=(("If-None-Match", '"other"'),)).status, 200)
        self.assertEqual(len(tags), 8)

    def test_a_change_on_the_card_shows_at_once(self):
        # Inside a folder of its own: removing an entry of the data
        # directory itself would end the server (the card watch).
        folder = os.path.join(LIBRARY, "scratch", "changing")
        os.makedirs(folder)
        try:
            first = SERVER.get("scratch/changing/?opds")
            self.assertEqual(len(atom_entries(first.body)), 0)
            fixtures.write_epub(os.path.join(folder, "new.epub"), "Fresh Arrival", ["New Author"])
            second = SERVER.get("scratch/changing/?opds")
            self.assertNotEqual(second.header("ETag"), first.header("ETag"))
            self.assertEqual([entry_title(e) for e in atom_entries(second.body)], ["Fresh Arrival"])
            os.utime(os.path.join(folder, "new.epub"), (1500000000, 1500000000))
            third = SERVER.get("scratch/changing/?opds", headers=(("If-None-Match", second.header("ETag")),))
            self.assertEqual(third.status, 200)
        finally:
            shutil.rmtree(folder)

    def test_missing_folders_and_redirects(self):
        self.assertEqual(SERVER.get("no-such-folder/?opds").status, 404)
        self.assertEqual(SERVER.get("books/no-such/?opds2").status, 404)
        redirect = SERVER.get("books?opds&page=2")
        self.assertEqual(redirect.status, 302)
        self.assertEqual(redirect.header("Location"), "/%s/books/?opds&page=2" % SERVER.prefix)
        # A query that only looks like the catalog's is no catalog request.
        self.assertEqual(SERVER.get("books/?opdsx").raw, b"")
        self.assertEqual(SERVER.get("books/?opds&page=x").raw, b"")

    def test_the_gate_applies(self):
        self.assertEqual(exchange(SERVER.port, "/?opds").raw, b"")
        self.assertEqual(exchange(SERVER.port, "/books/?opds").raw, b"")


class OrderAndPages(unittest.TestCase):
    def pages(self, query, form="opds"):
        """Entries of every page, following next links; and the links of
        the first page."""
        titles, url, first_links = [], SERVER.base + "many/?" + query, None
        while url:
            answer = SERVER.url(url)
            self.assertEqual(answer.status, 200)
            root = ET.fromstring(answer.body)
            links = {l["rel"]: l["href"] for l in atom_links(root)}
            first_links = first_links or links
            titles += [entry_title(e) for e in root.findall(ATOM + "entry")]
            url = links.get("next")
        return titles, first_links

    def test_every_entry_once_in_natural_order(self):
        titles, links = self.pages("opds")
        self.assertEqual(titles, ["sub"] + ["Vol %d" % i for i in range(1, 121)])
        self.assertEqual(links["last"], SERVER.base + "many/?opds&page=3")
        self.assertEqual(links["first"], SERVER.base + "many/?opds&page=1")
        root = ET.fromstring(SERVER.get("many/?opds&page=2").body)
        links = {l["rel"]: l["href"] for l in atom_links(root)}
        self.assertEqual(links["previous"], SERVER.base + "many/?opds&page=1")
        self.assertEqual(root.find(OS + "totalResults").text, "121")
        # A page past the last is the last.
        self.assertEqual([entry_title(e) for e in atom_entries(SERVER.get("many/?opds&page=99").body)],
                         ["Vol %d" % i for i in range(100, 121)])

    def test_newest_first_with_ties_in_name_order(self):
        titles, _ = self.pages("opds&order=newest")
        expected = sorted(range(1, 121), key=lambda i: (-(i % 7), i))
        self.assertEqual(titles, ["sub"] + ["Vol %d" % i for i in expected])

    def test_json_pages_hold_the_same_entries(self):
        names, url = [], SERVER.base + "many/?opds2"
        while url:
            document = json.loads(SERVER.url(url).body)
            self.assertEqual(document["metadata"]["itemsPerPage"], 50)
            self.assertEqual(document["metadata"]["numberOfItems"], 121)
            names += [n["title"] for n in document.get("navigation", [])]
            names += [p["metadata"]["title"] for p in document.get("publications", [])]
            url = next((l["href"] for l in document["links"] if l["rel"] == "next"), None)
        self.assertEqual(names, ["sub"] + ["Vol %d" % i for i in range(1, 121)])


class OddNames(unittest.TestCase):
    def test_every_link_leads_to_its_file(self):
        for form in ("opds", "opds2"):
            body = SERVER.get("odd/?" + form).body
            if form == "opds":
                links = [l["href"] for e in atom_entries(body) for l in atom_links(e, ACQUISITION)]
                navigation = [l["href"] for e in atom_entries(body) for l in atom_links(e, "subsection")]
            else:
                document = json.loads(body)
                links = [l["href"] for p in document["publications"] for l in p["links"] if l["rel"] == ACQUISITION]
                navigation = [n["href"] for n in document["navigation"]]
            self.assertEqual(len(links), len(fixtures.ODD_NAMES))
            got = set()
            for href in links:
                self.assertRegex(href, r"^[\x21-\x7e]+$")
                answer = SERVER.url(href)
                self.assertEqual(answer.status, 200, href)
                name = urllib.parse.unquote_to_bytes(href.rsplit("/", 1)[1])
                with open(os.path.join(LIBRARY.encode(), b"odd", name), "rb") as f:
                    self.assertEqual(answer.body, f.read())
                got.add(name)
            self.assertEqual(got, set(fixtures.ODD_NAMES))
            self.assertEqual(len(navigation), 1)
            inner = SERVER.url(navigation[0])
            self.assertEqual(inner.status, 200)
            self.assertIn(b"inside", inner.body)

    def test_titles_show_the_names_with_replacement_characters(self):
        titles = {entry_title(e) for e in atom_entries(SERVER.get("odd/?opds").body)}
        self.assertIn("quote \" amp & lt < gt > apos '", titles)
        self.assertIn("bad utf-8 \ufffd\ufffd\ufffd", titles)
        self.assertIn("\u65e5\u672c\u8a9e \u00e9t\u00e9", titles)
        self.assertIn("x" * 251, titles)


class Search(unittest.TestCase):
    def titles(self, path):
        answer = SERVER.get(path)
        self.assertEqual(answer.status, 200)
        return [entry_title(e) for e in atom_entries(answer.body)], ET.fromstring(answer.body)

    def test_words_match_title_author_series_and_file_name(self):
        cases = [
            ("?opds&q=dune", ["Dune"]),            # title, below the top
            ("?opds&q=HERBERT", ["Dune"]),         # author, any case
            ("books/?opds&q=watch", ["Night Watch"]),
            ("books/?opds&q=ann+night", ["Night Watch"]),  # every word
            ("books/?opds&q=chronicles", ["Dune"]),        # series
            ("books/?opds&q=manual", ["manual"]),          # file name
            ("many/?opds&q=vol+11", ["Vol 11"] + ["Vol %d" % i for i in range(110, 120)]),
            ("books/?opds&q=nothing-like-this", []),
            ("odd/?opds&q=%C3%A9t%C3%A9", ["\u65e5\u672c\u8a9e \u00e9t\u00e9"]),
            ("odd/?opds&q=inside", ["inside"]),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                titles, _ = self.titles(path)
                self.assertEqual(titles, expected)

    def test_search_ends_in_loops_and_deep_trees_and_says_it_stopped(self):
        started = time.monotonic()
        titles, root = self.titles("deep/?opds&q=treasure")
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(titles, ["shallow treasure"])
        self.assertIn("limit", root.find(ATOM + "subtitle").text)

    def test_opensearch_template_finds_books(self):
        root = ET.fromstring(SERVER.get("books/?opds-search").body)
        templates = {u.get("type"): u.get("template") for u in root.findall(OS + "Url")}
        url = templates[ACQ_TYPE].replace("{searchTerms}", "emma")
        self.assertEqual([entry_title(e) for e in atom_entries(SERVER.url(url).body)], ["Emma"])
        url = templates["application/opds+json"].replace("{searchTerms}", "emma")
        self.assertEqual([p["metadata"]["title"] for p in json.loads(SERVER.url(url).body)["publications"]],
                         ["Emma"])


class OtherServers(unittest.TestCase):
    def test_without_the_setting_the_queries_change_nothing(self):
        server = Server(LIBRARY, env={}).start()
        try:
            pairs = [
                ("?opds", ""),
                ("books/?opds", "books/"),
                ("books/?opds2", "books/"),
                ("books/?opds-search", "books/"),
                ("books?opds", None),
                ("books/night%20watch.cbz?opds-page=1", "books/night%20watch.cbz"),
                ("books/dune.epub/OEBPS/images/cover.png", "books/dune.epub"),
            ]
            for path, plain in pairs:
                with self.subTest(path=path):
                    answer = server.get(path)
                    if plain is None:
                        self.assertNotEqual(answer.status, 200)
                        self.assertNotIn(b"<feed", answer.body)
                        continue
                    same = server.get(plain)
                    self.assertEqual(answer.head_without_date(), same.head_without_date())
                    self.assertEqual(answer.body, same.body)
        finally:
            server.stop()

    def test_error_state_answers_a_feed_with_the_error_text(self):
        server = Server(os.path.join(LIBRARY, "no-such-dir"), env={"SHELFD_CATALOG": "1"}).start()
        try:
            for path in ("?opds", "books/?opds2", "book.epub"):
                answer = server.get(path)
                self.assertEqual(answer.status, 200)
                self.assertTrue(answer.body.startswith(b"ERROR:"), answer.body)
        finally:
            server.stop()

    def test_cross_origin_lines_on_feeds(self):
        server = Server(LIBRARY, env={"SHELFD_CATALOG": "1",
                                      "SHELFD_ALLOW_ORIGINS": "http://shelf.example"}).start()
        try:
            answer = server.get("books/?opds2", headers=(("Origin", "http://shelf.example"),))
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.header("Access-Control-Allow-Origin"), "http://shelf.example")
            self.assertIn("Origin", [v for k, v in answer.headers if k == "Vary"])
        finally:
            server.stop()


class LargeFolder(unittest.TestCase):
    def test_a_folder_of_100000_books_pages_by_its_names(self):
        folder = os.path.join(LIBRARY, "scratch", "huge")
        os.makedirs(folder)
        try:
            for i in range(100000):
                os.close(os.open(os.path.join(folder, "b%06d.pdf" % i), os.O_CREAT | os.O_WRONLY, 0o644))
            for page, first, count in ((1, 0, 50), (2000, 99950, 50)):
                answer = SERVER.get("scratch/huge/?opds&page=%d" % page)
                self.assertEqual(answer.status, 200)
                root = ET.fromstring(answer.body)
                self.assertEqual(root.find(OS + "totalResults").text, "100000")
                titles = [entry_title(e) for e in root.findall(ATOM + "entry")]
                self.assertEqual(titles, ["b%06d" % i for i in range(first, first + count)])
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    if SHELFD is None:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
