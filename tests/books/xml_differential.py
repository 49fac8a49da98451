#!/usr/bin/env python3
"""Compare the server's XML reader (through xml_probe) with expat.

    xml_differential.py XML_PROBE [--rounds N] [--seed S]

Corpus: documents shaped as books carry them (container.xml, EPUB 2 and 3
package documents, ComicInfo.xml; encodings, CDATA, references, comments,
document types), hand-made broken ones, and N mutations of the sound ones
(bytes cut, inserted, changed; markup characters above all).

The rule, per document:
- both accept: the same elements in the same order, each with the same
  namespace, local name, attributes (namespace, name, value, in order) and
  text content (all character data inside it);
- expat accepts and the reader refuses: only for what it refuses by design:
  an internal DTD subset, a reference to an entity that only a DTD could
  declare, an encoding it does not read, a limit (depth, attributes, size);
- expat refuses and the reader accepts: only where the reader is lenient by
  design: bytes that are not UTF-8 (read as U+FFFD) and non-ASCII
  characters that XML does not allow in names;
- the probe never crashes (it reads every document of the run).

Prints a summary line per part; exit 1 on a mismatch.
"""

import random
import re
import struct
import subprocess
import sys
import xml.parsers.expat

CONTAINER = b"""<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
   <rootfiles>
      <rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>
   </rootfiles>
</container>
"""

EPUB3 = """<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid" xml:lang="fr"
         prefix="rendition: http://www.idpf.org/vocab/rendition/#">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="uid">urn:uuid:12345678-1234-1234-1234-123456789abc</dc:identifier>
    <dc:title id="t1">Les Mis\u00e9rables &amp; autres r\u00e9cits</dc:title>
    <meta refines="#t1" property="title-type">main</meta>
    <dc:creator id="c1">Victor Hugo</dc:creator>
    <meta refines="#c1" property="role" scheme="marc:relators">aut</meta>
    <meta refines="#c1" property="file-as">Hugo, Victor</meta>
    <dc:language>fr</dc:language>
    <dc:description><![CDATA[<p>Un <i>roman</i> \u2014 en cinq tomes.</p>]]></dc:description>
    <dc:subject>Fiction &#x2013; Classics</dc:subject>
    <meta property="belongs-to-collection" id="s">Les Mis\u00e9rables</meta>
    <meta refines="#s" property="group-position">1</meta>
    <meta property="dcterms:modified">2020-01-01T00:00:00Z</meta>
  </metadata>
  <manifest>
    <item id="cover" href="images/cover%20art.jpg" media-type="image/jpeg" properties="cover-image"/>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
  </manifest>
  <spine><itemref idref="nav"/></spine>
  <!-- written by hand -->
</package>
""".encode()

EPUB2 = b"""<?xml version='1.0' encoding='utf-8'?>
<package xmlns="http://www.idpf.org/2007/opf" unique-identifier="uuid_id" version="2.0">
  <metadata xmlns:calibre="http://calibre.kovidgoyal.net/2009/metadata" xmlns:dc="http://purl.org/dc/elements/1.1/"
            xmlns:dcterms="http://purl.org/dc/terms/" xmlns:opf="http://www.idpf.org/2007/opf"
            xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
    <dc:title>Moby-Dick; or, The Whale</dc:title>
    <dc:creator opf:file-as="Melville, Herman" opf:role="aut">Herman Melville</dc:creator>
    <dc:contributor opf:role="bkp">calibre (5.0) [https://calibre-ebook.com]</dc:contributor>
    <dc:description>&lt;div&gt;&lt;p&gt;Call me Ishmael.&lt;/p&gt;&lt;/div&gt;</dc:description>
    <dc:identifier id="uuid_id" opf:scheme="uuid">6f1a0c1e-5b2b-4c47-9c3f-1f2e3d4c5b6a</dc:identifier>
    <dc:date>1851-10-18T00:00:00+00:00</dc:date>
    <dc:subject>Whaling</dc:subject>
    <meta name="calibre:series" content="Sea Stories"/>
    <meta name="calibre:series_index" content="2.0"/>
    <meta name="cover" content="cover"/>
  </metadata>
  <manifest>
    <item href="cover.jpeg" id="cover" media-type="image/jpeg"/>
  </manifest>
  <guide><reference href="titlepage.xhtml" title="Cover" type="cover"/></guide>
</package>
"""

COMICINFO = b"""<?xml version="1.0"?>\r
<ComicInfo xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\r
  <Title>The Long Night</Title>\r
  <Series>Harbor Lights</Series>\r
  <Number>12</Number>\r
  <Summary>Rain.\r\nMore rain. &lt;b&gt;Thunder&lt;/b&gt;</Summary>\r
  <Year>2021</Year><Month>11</Month>\r
  <Writer>A. Writer, B. Writer</Writer>\r
  <Penciller>C. Artist</Penciller>\r
  <LanguageISO>en</LanguageISO>\r
  <Manga>No</Manga>\r
  <Pages>\r
    <Page Image="0" Type="FrontCover" ImageWidth="1200" ImageHeight="1800" />\r
    <Page Image="1" />\r
  </Pages>\r
</ComicInfo>\r
"""

SOUND = [
    CONTAINER, EPUB3, EPUB2, COMICINFO,
    b"\xef\xbb\xbf" + CONTAINER,
    "\ufeff".encode("utf-16-le") + EPUB3.decode().replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16-le"),
    "\ufeff".encode("utf-16-be") + COMICINFO.decode().encode("utf-16-be"),
    EPUB2.replace(b"utf-8", b"ISO-8859-1").replace(b"Moby-Dick", b"Moby-D\xefck"),
    b'<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">\n'
    b'<html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body><p>a<br/>b</p></body></html>',
    b"<a xmlns:p='urn:1' xmlns:q='urn:2'><p:b q:c='1' c='2'><q:d xmlns:q='urn:3' q:e='&#9;&#10;&#13;x'/></p:b></a>",
    b"<?pi before?><!-- c --><r a='x\ty\r\nz'>&#x10000;&#65;<![CDATA[]]><![CDATA[\r\n]]>]</r><!-- after --><?pi after?>\n",
    b"<r xmlns='urn:d'><s xmlns=''><t/></s></r>",
]

BROKEN = [
    b"", b"   ", b"<", b"<a", b"<a>", b"</a>", b"<a></b>", b"<a/><b/>", b"<a/>text", b"text<a/>",
    b"<a>&nbsp;</a>", b"<a>&#0;</a>", b"<a>&#xD800;</a>", b"<a>&#x110000;</a>", b"<a>&;</a>", b"<a>&#;</a>",
    b"<a>&#x;</a>", b"<a>& b</a>", b"<a b='<'/>", b"<a b=c/>", b"<a b='1' b='2'/>",
    b"<a xmlns:p='u' xmlns:q='u' p:b='1' q:b='2'/>", b"<p:a/>", b"<a p:b='1'/>", b"<a xmlns:p=''/>",
    b"<a xmlns:xml='urn:x'/>", b"<a xmlns:xmlns='urn:x'/>", b"<a xmlns='http://www.w3.org/XML/1998/namespace'/>",
    b"<a b='1'c='2'/>", b"<a><!-- -- --></a>", b"<a><!-- ---></a>", b"<a>]]></a>", b"<a><![CDATA[</a>",
    b" <?xml version='1.0'?><a/>", b"<a/><!DOCTYPE a>", b"<!DOCTYPE a><!DOCTYPE a><a/>",
    b"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
    b'<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]><lolz>&lol2;</lolz>',
    b'<!DOCTYPE a SYSTEM "a.dtd"><a>&nbsp;</a>', b"<a>\x01</a>", b"<a>\x00</a>", b"<a b='\x02'/>",
    b"<?xml version='1.0' encoding='Shift_JIS'?><a/>", b"<1a/>", b"<a:/>", b"<:a/>", b"<a::b xmlns:a='u'/>",
    b"<a><?xml version='1.0'?></a>", b"<?xml?><a/>", b"<a><b></a>", b"<a></a></a>", b"<a><!DOCTYPE b></a>",
    b"<a>\xff</a>", b"<a\xc3\xa9/>", b"<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
]

MARKUP = b"<>&;'\"=/!?-[]: x#"


def run_probe(probe, docs):
    data = b"".join(struct.pack("<I", len(d)) + d for d in docs)
    out = subprocess.run([probe], input=data, stdout=subprocess.PIPE, check=True).stdout.decode()
    results, current = [], None
    for line in out.splitlines():
        parts = line.split(" ")
        if parts[0] == "status":
            current = {"status": parts[1], "elements": []}
        elif parts[0] == "E":
            current["elements"].append([int(parts[1])] + [unhex(p) for p in parts[2:5]] + [[]])
        elif parts[0] == "A":
            current["elements"][-1][4].append(tuple(unhex(p) for p in parts[1:4]))
        elif parts[0] == "end":
            results.append(current)
    assert len(results) == len(docs), (len(results), len(docs))
    return results


def unhex(p):
    return "" if p == "-" else bytes.fromhex(p).decode("utf-8")


def expat_view(doc):
    """(accepted, elements, flags) with elements as the probe gives them."""
    # The separator may not occur in a namespace URI: a control character
    # cannot (both parsers refuse it anywhere in a document).
    p = xml.parsers.expat.ParserCreate(namespace_separator="\x01")
    p.ordered_attributes = True
    p.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    elements, stack, text, flags = [], [], [], set()

    def split(name):
        return tuple(name.split("\x01", 1)) if "\x01" in name else ("", name)

    def start(name, attrs):
        ns, local = split(name)
        attributes = [split(attrs[i]) + (attrs[i + 1],) for i in range(0, len(attrs), 2)]
        stack.append(len(elements))
        elements.append([len(stack) - 1, ns, local, sum(len(t) for t in text), attributes])

    def end(name):
        e = elements[stack.pop()]
        e[3] = ("".join(text))[e[3]:]

    def chars(data):
        if stack:
            text.append(data)

    def doctype(name, system_id, public_id, has_internal_subset):
        if has_internal_subset:
            flags.add("internal_subset")

    def skipped(name, is_parameter_entity):
        flags.add("skipped_entity")

    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = chars
    p.StartDoctypeDeclHandler = doctype
    p.SkippedEntityHandler = skipped
    try:
        p.Parse(doc, True)
    except (xml.parsers.expat.ExpatError, ValueError, LookupError):  # an encoding expat cannot read
        return False, None, flags
    return True, [[e[0], e[1], e[2], e[3], e[4]] for e in elements], flags


def lenient_where(doc):
    """Why the reader may accept a document expat refuses, or None."""
    if doc[:2] in (b"\xff\xfe", b"\xfe\xff"):
        try:
            text = doc.decode("utf-16")
        except UnicodeDecodeError:
            return None
    else:
        if doc[:3] == b"\xef\xbb\xbf":
            doc = doc[3:]
        head = re.match(rb"<\?xml[^>]*\?>", doc)
        if head and re.search(rb"ISO-8859-1", head.group(0), re.I):
            text = doc.decode("latin-1")
        else:
            try:
                text = doc.decode("utf-8")
            except UnicodeDecodeError:
                return "bytes that are not UTF-8"
    if re.search(r"<[^>]*[^\x00-\x7f]", text):
        return "non-ASCII characters in names"
    return None


STRICTER = {"doctype", "encoding", "too_large", "too_deep", "too_many_attributes"}


def mutate(rng, doc):
    d = bytearray(doc)
    for _ in range(rng.randint(1, 3)):
        how = rng.randrange(5)
        i = rng.randrange(len(d) + 1)
        if how == 0 and d:
            del d[i:i + rng.randint(1, 8)]
        elif how == 1:
            d[i:i] = bytes([rng.choice(MARKUP)])
        elif how == 2 and i < len(d):
            d[i] = rng.choice(MARKUP) if rng.random() < 0.8 else rng.randrange(256)
        elif how == 3:
            j = rng.randrange(len(d) + 1)
            d[i:i] = d[min(i, j):max(i, j)][:40]
        else:
            del d[i:]
    return bytes(d)


def main():
    args = sys.argv[1:]
    probe = args[0]
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 3000
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 29
    rng = random.Random(seed)
    failed = 0

    def check(docs, label):
        nonlocal failed
        results = run_probe(probe, docs)
        counts = {}
        bad = 0
        for doc, ours in zip(docs, results):
            accepted, elements, flags = expat_view(doc)
            ok_ours = ours["status"] == "ok"
            if accepted and ok_ours:
                kind = "both accept"
                good = ours["elements"] == elements
            elif accepted:
                kind = "only expat accepts"
                good = ours["status"] in STRICTER or "skipped_entity" in flags
            elif ok_ours:
                kind = "only the reader accepts"
                good = lenient_where(doc) is not None
            else:
                kind = "both refuse"
                good = True
            counts[kind] = counts.get(kind, 0) + 1
            if not good:
                bad += 1
                if bad <= 12:
                    print(f"  mismatch ({label}, {kind}): reader {ours['status']}, flags {sorted(flags)}: {doc[:300]!r}")
                    if accepted and ok_ours:
                        for a, b in zip(ours["elements"], elements):
                            if a != b:
                                print(f"    reader {a!r}\n    expat  {b!r}")
                                break
        failed += bad
        print(f"{label}: {len(docs)} documents ({', '.join(f'{k} {v}' for k, v in sorted(counts.items()))}),"
              f" {bad} mismatches")

    check(SOUND, "sound documents")
    check(BROKEN, "broken documents")
    check([mutate(rng, rng.choice(SOUND)) for _ in range(rounds)], "mutated documents")
    print(f"{'FAILED' if failed else 'passed'}: {failed} mismatches")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
