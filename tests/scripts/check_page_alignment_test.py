#!/usr/bin/env python3
"""scripts/check-page-alignment.sh on files and folders as an app ships them.

usage: check_page_alignment_test.py PROJECT_ROOT SHELFD_BINARY

SHELFD_BINARY is the native build, a 64-bit binary linked with 16 KB pages.
A copy of it with its LOAD alignment patched down to 4 KB stands for a
binary linked without them.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PT_LOAD = 1


def with_4k_alignment(source, target):
    """Copies an ELF64 little-endian binary, every LOAD segment's p_align set to 4096."""
    data = bytearray(open(source, "rb").read())
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        entry = phoff + i * phentsize
        p_type, = struct.unpack_from("<I", data, entry)
        if p_type == PT_LOAD:
            struct.pack_into("<Q", data, entry + 0x30, 4096)
    open(target, "wb").write(data)


def main():
    root, binary = sys.argv[1], sys.argv[2]
    with open(binary, "rb") as f:
        ident = f.read(6)
    if ident[:4] != b"\x7fELF" or ident[4] != 2 or ident[5] != 1:
        print("skipped: the build is not a 64-bit little-endian binary")
        return 77
    script = os.path.join(root, "scripts", "check-page-alignment.sh")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def place(relative, source=binary):
            path = os.path.join(tmp, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(source, path)
            return path

        lib = place("app/jniLibs/x86_64/libshelfd.so")
        place("dist/shelfd-x86_64")
        place("dist/android/x86_64/libshelfd.so")
        place("dist/notes.txt", script)
        place("dist/android/shelfd-launcher.jar", script)
        place("dist/android/shelfd.aar", script)
        place("dist/android/maven/dev/shelfd/shelfd-android/0.2.0/shelfd-android-0.2.0.aar", script)
        place("dist/android/maven/dev/shelfd/shelfd-android/0.2.0/shelfd-android-0.2.0.pom", script)
        unaligned = os.path.join(tmp, "old/libshelfd.so")
        os.makedirs(os.path.dirname(unaligned))
        with_4k_alignment(binary, unaligned)
        text_file = place("text/libshelfd.so", script)
        os.makedirs(os.path.join(tmp, "empty"))

        # (arguments, exit status, texts the output holds, what it shows)
        cases = [
            ([lib], 0, ["libshelfd.so: ELF64, ", "aligned to 16384 bytes (needs 16384): ok"],
             "a file argument, named as an app ships it"),
            ([os.path.join(tmp, "app/jniLibs/x86_64")], 0, ["libshelfd.so: ELF64", ": ok"],
             "a folder holding libshelfd.so"),
            ([os.path.join(tmp, "dist")], 0, ["dist/shelfd-x86_64: ELF64", "dist/android/x86_64/libshelfd.so: ELF64"],
             "a folder searched at any depth; other files left alone"),
            ([unaligned], 1, ["FAIL, an alignment of 4096 (needs 16384)"], "a 64-bit binary with 4 KB pages"),
            ([lib, unaligned], 1, [": ok", "FAIL"], "one good, one short: the run fails"),
            ([text_file], 1, ["not an ELF file"], "a file that is no binary"),
            ([os.path.join(tmp, "missing.so")], 1, ["no such file or folder"], "a name that does not exist"),
            ([os.path.join(tmp, "empty")], 1, ["no shelfd-* or libshelfd.so"], "a folder without binaries"),
        ]
        for arguments, status, texts, note in cases:
            run = subprocess.run([script, *arguments], capture_output=True, text=True)
            output = run.stdout + run.stderr
            problems = []
            if run.returncode != status:
                problems.append(f"exit status {run.returncode}, expected {status}")
            problems += [f"no {text!r} in the output" for text in texts if text not in output]
            if any(name in output for name in ("notes.txt", "shelfd-launcher.jar", ".aar", ".pom")):
                problems.append("checked a file that is no shelfd binary")
            print(f"{'ok  ' if not problems else 'FAIL'} {note}")
            if problems:
                failures.append(note)
                print("     " + "; ".join(problems) + "\n     output: " + output.replace("\n", "\n     "))
    if failures:
        print(f"{len(failures)} case(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
