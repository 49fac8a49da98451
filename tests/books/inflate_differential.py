#!/usr/bin/env python3
"""Compare the server's inflate decoder (through inflate_probe) with zlib.

    inflate_differential.py INFLATE_PROBE [--rounds N] [--seed S]

Corpus: zlib's raw deflate streams of texts, XML, random and repetitive
bytes at every level and strategy (stored, fixed and dynamic blocks, empty
blocks from flushes, small windows); then N damaged copies (bits flipped,
bytes changed, cut) and N streams of random bytes.

Rules, for each stream with a capacity far above its output:
- zlib ends the stream (eof): the probe says done with the same bytes and
  the same number of input bytes used;
- zlib raises an error: the probe says bad_data;
- zlib needs more input: the probe says input_end, with the bytes zlib gave.
And for each sound stream, the capacity one byte short of its output gives
output_full with exactly the bytes that fit.

Prints a summary line per part; exit 1 on a mismatch.
"""

import os
import random
import struct
import subprocess
import sys
import zlib

DONE, OUTPUT_FULL, INPUT_END, BAD_DATA = 0, 1, 2, 3
NAMES = {DONE: "done", OUTPUT_FULL: "output_full", INPUT_END: "input_end", BAD_DATA: "bad_data"}


def run_probe(probe, jobs):
    """jobs: [(stream, capacity)] -> [(status, used, output)]"""
    data = b"".join(struct.pack("<II", cap, len(s)) + s for s, cap in jobs)
    out = subprocess.run([probe], input=data, stdout=subprocess.PIPE, check=True).stdout
    results, at = [], 0
    for _ in jobs:
        status = out[at]
        used, length = struct.unpack_from("<QQ", out, at + 1)
        at += 17
        results.append((status, used, out[at:at + length]))
        at += length
    assert at == len(out)
    return results


def zlib_view(stream):
    """('eof', output, used) | ('error', None, None) | ('more', output, None)"""
    d = zlib.decompressobj(-15)
    try:
        output = d.decompress(stream)
    except zlib.error:
        return ("error", None, None)
    if d.eof:
        return ("eof", output, len(stream) - len(d.unused_data))
    return ("more", output, None)


def texts(rng):
    xml = (b'<?xml version="1.0" encoding="UTF-8"?>\n<package xmlns="http://www.idpf.org/2007/opf" version="3.0">'
           + b"".join(b'<dc:subject id="s%d">Subject %d</dc:subject>\n' % (i, i * 7) for i in range(400))
           + b"</package>\n")
    words = b" ".join(rng.choice([b"the", b"sea", b"ship", b"captain", b"whale", b"\xc3\xa9t\xc3\xa9", b"\n"])
                      for _ in range(30000))
    return [
        b"", b"a", b"hello, hello, hello, world! " * 4, xml, words,
        bytes(rng.getrandbits(8) for _ in range(70000)),       # incompressible: stored blocks
        b"\x00" * 300000,                                        # long runs: far copies
        bytes(rng.choice(b"ab") for _ in range(50000)),          # two symbols
        bytes(range(256)) * 300,
    ]


def compress(data, level, strategy, wbits, flush_every):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 9, strategy)
    if not flush_every:
        return c.compress(data) + c.flush()
    out = b""
    for i in range(0, len(data), flush_every):
        out += c.compress(data[i:i + flush_every]) + c.flush(zlib.Z_SYNC_FLUSH if i % 2 else zlib.Z_FULL_FLUSH)
    return out + c.flush()


def main():
    args = sys.argv[1:]
    probe = args[0]
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 3000
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 29
    rng = random.Random(seed)
    failed = 0

    sound = []
    strategies = [zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED]
    for data in texts(rng):
        for level in (0, 1, 6, 9):
            for strategy in strategies:
                sound.append(compress(data, level, strategy, -15, 0))
        sound.append(compress(data, 6, zlib.Z_DEFAULT_STRATEGY, -9, 0))  # 512-byte window
        sound.append(compress(data, 6, zlib.Z_DEFAULT_STRATEGY, -15, 4096))  # flushes: empty stored blocks

    def check(streams, label, short_of_too):
        nonlocal failed
        jobs, views = [], []
        for s in streams:
            view = zlib_view(s)
            expected_len = len(view[1]) if view[1] is not None else 0
            # Where zlib fails, room for all a stream could hold (deflate
            # expands at most 1032 times), up to 4 MiB.
            jobs.append((s, expected_len + 4096 if view[0] != "error" else min(1032 * len(s) + 4096, 1 << 22)))
            views.append(view)
            if short_of_too and view[0] == "eof" and expected_len > 0:
                jobs.append((s, expected_len - 1))
                views.append(("short", view[1][:-1], None))
        results = run_probe(probe, jobs)
        bad = 0
        kinds = {}
        for (s, cap), view, (status, used, output) in zip(jobs, views, results):
            kind = view[0]
            kinds[kind] = kinds.get(kind, 0) + 1
            ok = {
                "eof": status == DONE and output == view[1] and used == view[2],
                "error": status == BAD_DATA,
                "more": status == INPUT_END and output == view[1],
                "short": status == OUTPUT_FULL and output == view[1],
            }[kind]
            if not ok:
                bad += 1
                if bad <= 5:
                    print(f"  mismatch ({label}): zlib {kind}, probe {NAMES.get(status)} used {used}"
                          f" out {len(output)} vs {len(view[1]) if view[1] is not None else '-'}; stream {s[:48].hex()}"
                          f" ({len(s)} bytes)")
        failed += bad
        summary = ", ".join(f"{k} {v}" for k, v in sorted(kinds.items()))
        print(f"{label}: {len(jobs)} streams ({summary}), {bad} mismatches")

    check(sound, "sound streams", True)

    damaged = []
    for _ in range(rounds):
        s = bytearray(rng.choice([x for x in sound if x]))
        how = rng.randrange(3)
        if how == 0:
            for _ in range(rng.randint(1, 4)):
                i = rng.randrange(len(s))
                s[i] ^= 1 << rng.randrange(8)
        elif how == 1:
            i = rng.randrange(len(s))
            s[i] = rng.randrange(256)
        else:
            del s[rng.randrange(len(s)):]
        damaged.append(bytes(s))
    check(damaged, "damaged streams", False)

    noise = [bytes(rng.getrandbits(8) for _ in range(rng.choice([1, 2, 5, 20, 200, 2000]))) for _ in range(rounds)]
    # Random bytes whose first block header says dynamic: exercises the code-length checks.
    noise += [bytes([rng.getrandbits(8) & ~6 | 4]) + os.urandom(rng.randint(1, 300)) for _ in range(rounds)]
    check(noise, "random streams", False)

    print(f"{'FAILED' if failed else 'passed'}: {failed} mismatches")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
