#!/usr/bin/env python3
"""Compare the server's ZIP reader (through zip_probe) with Python's zipfile.

    zip_differential.py ZIP_PROBE [--rounds N] [--seed S] [--huge]

1. Sound archives (make_archives.py, zipfile's and Info-ZIP's): every file
   entry zipfile lists is found by the probe at zipfile's header offset with
   zipfile's method, sizes and CRC-32, except those the server must refuse
   (encrypted, neither stored nor deflated), and its bytes sent as the
   server sends them (a stored entry's slice of the archive; a deflated
   one's raw stream inside the probe's gzip header and trailer, decoded by
   Python's gzip) equal zipfile's. Directory entries and names that are not
   in the archive are absent.
2. Damaged archives: N rounds (default 400) of a few changed, cut or added
   bytes in the sound archives. Whenever the probe finds an entry and
   zipfile reads the same name without an error, the bytes a client decodes
   must be the same, or the client's gzip decoder must refuse them (a CRC or
   a length in the directory that does not fit the data: the server never
   inflates, so damaged data reaches the client, whose decoder sees it). The
   probe may refuse more than zipfile (it is stricter); entries it finds
   that zipfile cannot read, or that the client's decoder refuses, are
   counted.

Prints one line per part and "N passed, N failed" at the end; exit 1 on a
mismatch.
"""

import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_archives  # noqa: E402

SERVED_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)


def raw_name(info):
    """The name's bytes as the archive holds them."""
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def probe(probe_path, archive, names):
    lines = "".join(name.hex() + "\n" for name in names)
    done = subprocess.run([probe_path, archive], input=lines.encode(), stdout=subprocess.PIPE, check=True)
    results = []
    for line in done.stdout.decode().splitlines():
        fields = line.split()
        if fields[0] == "found":
            results.append({"method": int(fields[1]), "header": int(fields[2]), "data": int(fields[3]),
                            "compressed": int(fields[4]), "size": int(fields[5]), "crc": int(fields[6]),
                            "gzip_header": bytes.fromhex(fields[7]), "gzip_trailer": bytes.fromhex(fields[8])})
        else:
            results.append(fields[0])
    assert len(results) == len(names), (archive, len(results), len(names))
    return results


def served_bytes(archive, found, limit=None):
    """The entry's bytes as a client decodes what the server sends."""
    with open(archive, "rb") as f:
        f.seek(found["data"])
        raw = f.read(found["compressed"])
    if found["method"] == 0:
        return raw
    return gzip.decompress(found["gzip_header"] + raw + found["gzip_trailer"])


def check_sound(probe_path, archive, failures):
    checked = 0
    with zipfile.ZipFile(archive) as zf:
        infos = zf.infolist()
        names = [raw_name(i) for i in infos] + [b"not/in/the/archive", b""]
        results = probe(probe_path, archive, names)
        for info, name, found in zip(infos, names, results):
            label = f"{os.path.basename(archive)}:{name!r}"
            refused = (info.is_dir() or info.flag_bits & 1 or info.compress_type not in SERVED_METHODS)
            if refused:
                if found != "absent":
                    failures.append(f"{label}: served, but must be refused: {found}")
                continue
            if not isinstance(found, dict):
                failures.append(f"{label}: {found}, zipfile reads it")
                continue
            expected = (info.compress_type, info.header_offset, info.compress_size, info.file_size, info.CRC)
            got = (found["method"], found["header"], found["compressed"], found["size"], found["crc"])
            if got != expected:
                failures.append(f"{label}: fields {got}, zipfile {expected}")
                continue
            if info.file_size > 1 << 30:
                # The huge entry: its pieces, not 5 GiB through zipfile.
                for first, length in make_archives.HUGE_PIECES:
                    with open(archive, "rb") as f:
                        f.seek(found["data"] + first)
                        if f.read(length) != make_archives.huge_entry_bytes(first, length):
                            failures.append(f"{label}: bytes at {first} differ")
            elif served_bytes(archive, found) != zf.read(info):
                failures.append(f"{label}: bytes differ from zipfile's")
            checked += 1
        for name, found in zip(names[len(infos):], results[len(infos):]):
            if found != "absent":
                failures.append(f"{os.path.basename(archive)}:{name!r}: {found}, must be absent")
    return checked


def damage(data, rng):
    """A few bytes changed, a cut, or bytes added, mostly where the records are."""
    data = bytearray(data)
    kind = rng.randrange(10)
    if kind == 0 and len(data) > 1:
        del data[rng.randrange(len(data)):]
    elif kind == 1:
        at = rng.randrange(len(data) + 1)
        data[at:at] = rng.randbytes(rng.randrange(1, 40))
    else:
        marks = [i for i in range(len(data) - 3) if data[i] == 0x50 and data[i + 1] == 0x4B]
        for _ in range(rng.randrange(1, 5)):
            if marks and rng.random() < 0.8:
                at = min(len(data) - 1, rng.choice(marks) + rng.randrange(64))
            else:
                at = rng.randrange(len(data))
            data[at] = rng.choice([0, 0xFF, 0x7F, 0x80, 1, rng.randrange(256), data[at] ^ 1 << rng.randrange(8)])
    return bytes(data)


def zipfile_read(path, name):
    """zipfile's bytes of name in path, or the error it raises."""
    try:
        with zipfile.ZipFile(path) as zf:
            for info in zf.infolist():
                if raw_name(info) == name:
                    return zf.read(info)
            return KeyError(name)
    except Exception as error:  # every way zipfile can refuse counts as a refusal
        return error


def check_damaged(probe_path, sources, rounds, seed, failures, work):
    rng = random.Random(seed)
    counts = {"found": 0, "agreed": 0, "stricter": 0, "data error": 0}
    small = [s for s in sources if os.path.getsize(s) < 2_000_000]
    for round_number in range(rounds):
        source = rng.choice(small)
        with open(source, "rb") as f:
            original = f.read()
        with zipfile.ZipFile(source) as zf:
            names = [raw_name(i) for i in zf.infolist() if not i.is_dir()]
        if len(names) > 40:
            names = rng.sample(names, 40)
        path = os.path.join(work, f"damaged-{round_number}.zip")
        with open(path, "wb") as f:
            f.write(damage(original, rng))
        for name, found in zip(names, probe(probe_path, path, names)):
            expected = zipfile_read(path, name)
            if not isinstance(found, dict):
                if isinstance(expected, bytes):
                    counts["stricter"] += 1
                continue
            counts["found"] += 1
            try:
                got = served_bytes(path, found)
            except Exception as error:  # a damaged deflate stream: the client sees the error
                got = error
            if isinstance(expected, bytes) and isinstance(got, bytes):
                if got != expected:
                    failures.append(f"round {round_number} ({os.path.basename(source)}) {name!r}: "
                                    f"served bytes differ from zipfile's")
                    keep = os.environ.get("SHELFD_ZIPDIFF_KEEP")
                    if keep:
                        shutil.copy(path, os.path.join(keep, f"damaged-{round_number}.zip"))
                else:
                    counts["agreed"] += 1
            else:
                counts["data error"] += 1
        os.unlink(path)
    return counts


def main():
    args = sys.argv[1:]
    rounds, seed, huge = 400, 20240101, False
    if "--huge" in args:
        args.remove("--huge")
        huge = True
    for option in ("--rounds", "--seed"):
        if option in args:
            at = args.index(option)
            value = int(args[at + 1])
            del args[at:at + 2]
            if option == "--rounds":
                rounds = value
            else:
                seed = value
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    probe_path = args[0]
    failures = []
    with tempfile.TemporaryDirectory(prefix="shelfd-zipdiff-") as work:
        archives = make_archives.make_all(os.path.join(work, "archives"), huge=huge)
        checked = sum(check_sound(probe_path, a, failures) for a in archives)
        sound_failures = len(failures)
        print(f"sound archives: {len(archives)} archives, {checked} entries byte-identical to zipfile's, "
              f"{sound_failures} mismatches")
        counts = check_damaged(probe_path, archives, rounds, seed, failures, work)
        print(f"damaged archives: {rounds} rounds, {counts['found']} entries found, "
              f"{counts['agreed']} identical to zipfile's, {counts['data error']} found with damaged data "
              f"(zipfile or the gzip decoder refuses it), {counts['stricter']} refused that zipfile reads, "
              f"{len(failures) - sound_failures} mismatches")
    for failure in failures[:50]:
        print("FAIL:", failure)
    passed = 2 - (sound_failures > 0) - (len(failures) > sound_failures)
    print(f"{passed} passed, {2 - passed} failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
