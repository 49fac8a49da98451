#!/usr/bin/env python3
"""Which steady slow readers the send timeout cuts off.

The server judges a client by what it acknowledges, and a client's kernel
acknowledges in bursts (its receive window opens again only after the
application has read a good part of it), so a reader that takes bytes
steadily but slowly can look silent for longer than the timeout. For each
timeout T given, this starts shelfd on a sparse file over the loopback and
lets one client per rate read at that rate (small reads every 100 ms, the
system's receive buffer) for a fixed time, one server per client; it prints,
per T and rate, whether the server's child gave the answer up and after how
long.

    bench/slow_readers.py BINARY [--timeouts 3,20,120] [--rates 256,1024,...]
                                 [--seconds 60,180,600]

Loopback only; every server and client it starts ends by itself.
"""
import argparse
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def login(port, password):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET /_LOGIN_/{password} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = b""
        while True:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    return data.split(b"\r\n\r\n", 1)[1].decode()


def children(pid):
    """Live children of a process (a connection child each), from /proc."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            count += 1
    return count


def read_steadily(port, path, rate, seconds, server_pid):
    """Reads rate bytes per second for up to seconds; returns the time after
    which the server's child for it had ended, or None. The child is watched,
    not the socket: a cut answer still leaves the client its buffered bytes,
    which a slow reader takes long to reach the end of."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    s.setblocking(False)
    began = time.time()
    taken = 0
    # The connection is queued before the server accepts it and forks.
    while children(server_pid) == 0 and time.time() - began < 5:
        time.sleep(0.01)
    try:
        while time.time() - began < seconds:
            want = min(int(rate * (time.time() - began)) + 4096 - taken, 65536)
            if want > 0:
                try:
                    taken += len(s.recv(want))
                except BlockingIOError:
                    pass
                except OSError:
                    break
            if children(server_pid) == 0:
                return time.time() - began
            time.sleep(0.1)
        return None
    finally:
        s.close()


def run_reader(binary, timeout, rate, seconds, rows):
    """One server per reader, so that its one child is the reader's."""
    data = tempfile.mkdtemp(prefix="shelfd-slow-")
    with open(os.path.join(data, "big.bin"), "wb") as f:
        f.truncate(1 << 30)
    port = free_port()
    env = dict(os.environ, SHELFD_PASSWORD="slow", SHELFD_PORT=str(port), SHELFD_TIMEOUT_SECONDS=str(timeout))
    server = subprocess.Popen([binary, data], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(port):
            raise SystemExit("the server did not start")
        prefix = login(port, "slow")
        time.sleep(0.3)  # the login's child is gone
        cut = read_steadily(port, f"/{prefix}/big.bin", rate, seconds, server.pid)
        rows.append((timeout, rate, seconds, cut))
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--timeouts", default="3,20,120")
    parser.add_argument("--rates", default="512,1024,2048,4096,8192,16384,32768,65536")
    parser.add_argument("--seconds", default="60,180,600", help="reading time per timeout")
    args = parser.parse_args()
    timeouts = [int(t) for t in args.timeouts.split(",")]
    seconds = [int(s) for s in args.seconds.split(",")]
    rates = [int(r) for r in args.rates.split(",")]
    rows = []
    runs = [threading.Thread(target=run_reader, args=(args.binary, t, r, s, rows))
            for t, s in zip(timeouts, seconds) for r in rates]
    for r in runs:
        r.start()
    for r in runs:
        r.join()
    print("| timeout (s) | rate (B/s) | read for (s) | outcome |")
    print("| ---: | ---: | ---: | --- |")
    for timeout, rate, secs, cut in sorted(rows, key=lambda row: row[:3]):
        outcome = "not cut" if cut is None else f"cut after {cut:.1f} s"
        print(f"| {timeout} | {rate} | {secs} | {outcome} |")


if __name__ == "__main__":
    main()
