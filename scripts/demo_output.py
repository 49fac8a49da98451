"""Writing or checking a generated file of the demo library (shared by the
make-demo-* scripts)."""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def display(path):
    """The path relative to the repository when it lies inside it."""
    try:
        return Path(path).resolve().relative_to(REPO).as_posix()
    except ValueError:
        return str(path)


def write_or_check(tool, output, data, check, remedy):
    """With check, returns 1 when output is missing or differs from data,
    else writes data to output atomically. Returns the exit status."""
    output = Path(output)
    if check:
        if not output.is_file() or output.read_bytes() != data:
            print(f"{tool}: {display(output)} is missing or out of date; {remedy}", file=sys.stderr)
            return 1
        print(f"{tool}: {display(output)} is up to date ({len(data)} bytes)")
        return 0
    output.parent.mkdir(parents=True, exist_ok=True)
    tmp_path = output.with_name(output.name + ".tmp")
    tmp_path.write_bytes(data)
    os.replace(tmp_path, output)
    print(f"{tool}: wrote {display(output)} ({len(data)} bytes)")
    return 0
