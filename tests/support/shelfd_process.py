"""Starting and stopping a real shelfd for the Python end-to-end tests: on a
free loopback port, with the caller's SHELFD_* settings only (none inherited),
logged in through the login route. Stops only the process it started."""
import os
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _log_in(port, password):
    """The access prefix the login route hands out, or None until it does."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /_LOGIN_/%s HTTP/1.1\r\nConnection: close\r\n\r\n" % password.encode())
        data = bytearray()
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n", 1)[0].split()
    return body.decode() if len(status_line) > 1 and status_line[1] == b"200" else None


def start_shelfd(binary, data_dir, password, settings):
    """Starts binary on data_dir with SHELFD_PASSWORD=password and the given
    SHELFD_* settings; tries up to five ports (another process may take a free
    one first). Returns (process, port, prefix); raises when it never
    answers the login."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SHELFD_")}
    env.update(settings, SHELFD_PASSWORD=password)
    for _ in range(5):
        port = free_port()
        env["SHELFD_PORT"] = str(port)
        process = subprocess.Popen([binary, data_dir], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            try:
                prefix = _log_in(port, password)
                if prefix is not None:
                    return process, port, prefix
            except OSError:
                time.sleep(0.05)
        stop_shelfd(process)
    raise RuntimeError("shelfd did not start")


def stop_shelfd(process):
    """SIGTERM, and a kill after 20 s should it not end."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
