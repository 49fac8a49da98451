#!/usr/bin/env python3
"""The pages of bench/browser_strip.sh: N distinct thumbnails (PNG, 96x128,
about 12 to 30 KiB each, drawn from a seeded random source so that every
run has the same bytes) in comic books, and a page showing all of them.

    make_strip.py COUNT DATA_DIR PLAIN_DIR

Writes into DATA_DIR (the data directory shelfd serves):
    comic.cbz            the thumbnails as stored entries page-001.png...
    comic-deflated.cbz   the same as deflated entries
    strip.html           <img src="comic.cbz/page-001.png"> for every page
    strip-deflated.html  the same with comic-deflated.cbz
and into PLAIN_DIR (the folder a plain file server serves): the same
strip.html, and the thumbnails as plain files in a folder comic.cbz/, so
that the page and its URLs are the same as shelfd's.
"""
import os
import random
import struct
import sys
import zipfile
import zlib

WIDTH, HEIGHT = 96, 128


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)
    raw = b''.join(b'\x00' + row for row in rows)
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 6))
            + chunk(b'IEND', b''))


def thumbnail(index):
    """A checkerboard of two colours with noise: the noise's width (2, 3 or 4
    bits, by index) sets how well it compresses, and so its size."""
    source = random.Random(index)
    mask = (0x03, 0x07, 0x0F)[index % 3]
    colours = [source.randrange(192) for _ in range(6)]
    rows = []
    for y in range(HEIGHT):
        noise = source.randbytes(WIDTH * 3)
        row = bytearray(WIDTH * 3)
        for x in range(WIDTH):
            at = 3 if (x // 16 + y // 16) % 2 else 0
            for c in range(3):
                row[3 * x + c] = colours[at + c] + (noise[3 * x + c] & mask)
        rows.append(bytes(row))
    return png(WIDTH, HEIGHT, rows)


def page(archive, names):
    images = '\n'.join(f'<img src="{archive}/{name}" width="{WIDTH // 2}" height="{HEIGHT // 2}" alt="">'
                       for name in names)
    # The page notes the time from the start of its navigation until every
    # image has loaded and decoded (decode() settles on both); a broken image
    # counts as not decoded. No favicon request: the icon is the page's own.
    return f'''<!doctype html>
<html><head><meta charset="utf-8"><title>strip</title>
<link rel="icon" href="data:,">
<style>body {{ margin: 0; }} img {{ margin: 1px; }}</style>
</head><body>
{images}
<script>
Promise.all([...document.images].map((img) => img.decode().then(() => 1, () => 0)))
  .then((settled) => {{
    window.stripResult = {{ ms: performance.now(), decoded: settled.reduce((a, b) => a + b, 0) }};
  }});
</script>
</body></html>
'''


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    count, data, plain = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    names = [f'page-{i:03d}.png' for i in range(1, count + 1)]
    images = [thumbnail(i) for i in range(1, count + 1)]
    os.makedirs(os.path.join(plain, 'comic.cbz'), exist_ok=True)
    for archive, method in (('comic.cbz', zipfile.ZIP_STORED), ('comic-deflated.cbz', zipfile.ZIP_DEFLATED)):
        with zipfile.ZipFile(os.path.join(data, archive), 'w', method) as book:
            for name, image in zip(names, images):
                book.writestr(name, image)
    for name, image in zip(names, images):
        with open(os.path.join(plain, 'comic.cbz', name), 'wb') as out:
            out.write(image)
    for folder, html, archive in ((data, 'strip.html', 'comic.cbz'),
                                  (data, 'strip-deflated.html', 'comic-deflated.cbz'),
                                  (plain, 'strip.html', 'comic.cbz')):
        with open(os.path.join(folder, html), 'w', encoding='utf-8') as out:
            out.write(page(archive, names))
    sizes = [len(image) for image in images]
    print(f'{count} thumbnails {WIDTH}x{HEIGHT}, {min(sizes) // 1024}-{max(sizes) // 1024} KiB each, '
          f'{sum(sizes) / 1048576:.1f} MiB in all')


if __name__ == '__main__':
    main()
