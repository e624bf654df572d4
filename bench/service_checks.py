#!/usr/bin/python3
"""Requests per second of the port, ssh and web page checks through the
daemon, beside the same exchange made directly in the same run.

Starts nginx and sshd on loopback (the integration tests' fixtures), the
daemon of a build (KVR_BUILD_DIR, default build/) with 3 listeners, and
drives both paths with the same client threads:

    net.tcp.port           daemon  vs  a bare connect and close
    net.tcp.service[ssh]   daemon  vs  connect, read the identification, answer it, close
    web.page.perf          daemon  vs  curl fetching the page (one process, a new connection each)

usage: bench/service_checks.py [seconds-per-case] [clients]
Every loop is bounded in time and in count.
"""
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
os.environ.setdefault("KVR_BUILD_DIR", str(ROOT / "build"))

from daemon import frame, running_agent, unframe  # noqa: E402
from servers import nginx, sshd  # noqa: E402

MAX_PER_THREAD = 100000
CURL_BATCH = 200


def drive(seconds, clients, one):
    """Runs `one()` in `clients` threads for `seconds`; requests per second
    and the number of failed requests."""
    done, failed = [0] * clients, [0] * clients
    deadline = time.monotonic() + seconds

    def loop(i):
        for _ in range(MAX_PER_THREAD):
            if time.monotonic() >= deadline:
                return
            if one():
                done[i] += 1
            else:
                failed[i] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=loop, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.monotonic() - start), sum(failed)


def via_daemon(agent, key, good):
    payload = frame(key.encode())

    def one():
        with socket.create_connection(("127.0.0.1", agent.port), timeout=10) as s:
            s.sendall(payload)
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        return good(unframe(reply).decode())
    return one


def bare_connect(port):
    def one():
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return True
    return one


def ssh_exchange(port):
    def one():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            if not s.recv(2048).startswith(b"SSH-"):
                return False
            s.sendall(b"SSH-2.0-bench\n")
            return True
    return one


def curl_rate(seconds, clients, url):
    """Pages per second of `clients` curl processes, each fetching `url`
    CURL_BATCH times over new connections, repeated until `seconds` pass."""
    deadline = time.monotonic() + seconds
    fetched = [0] * clients

    def loop(i):
        for _ in range(1000):
            if time.monotonic() >= deadline:
                return
            argv = ["curl", "-s", "-o", "/dev/null", "-H", "Connection: close", f"{url}?[1-{CURL_BATCH}]"]
            if subprocess.run(argv).returncode == 0:
                fetched[i] += CURL_BATCH

    start = time.monotonic()
    threads = [threading.Thread(target=loop, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(fetched) / (time.monotonic() - start), 0


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    with tempfile.TemporaryDirectory(prefix="bench_services.") as tmp:
        tmp = pathlib.Path(tmp)
        with nginx(tmp / "nginx", {"index.html": b"ok\n" * 100}) as web, sshd(tmp / "sshd") as ssh, \
                running_agent(tmp, Timeout=5, StartAgents=3) as agent:
            cases = [
                ("net.tcp.port", "connect",
                 via_daemon(agent, f"net.tcp.port[,{web.port}]", lambda a: a == "1"),
                 lambda: drive(seconds, clients, bare_connect(web.port))),
                ("net.tcp.service[ssh]", "client",
                 via_daemon(agent, f"net.tcp.service[ssh,,{ssh.port}]", lambda a: a == "1"),
                 lambda: drive(seconds, clients, ssh_exchange(ssh.port))),
                ("web.page.perf", "curl",
                 via_daemon(agent, f"web.page.perf[127.0.0.1,index.html,{web.port}]", lambda a: float(a) > 0),
                 lambda: curl_rate(seconds, clients, f"http://127.0.0.1:{web.port}/index.html")),
            ]
            print(f"{clients} clients, {seconds:g} s per measurement")
            print(f"{'key':<22} {'daemon/s':>10} {'fail':>5} {'direct':>8} {'direct/s':>10} {'fail':>5} {'ratio':>6}")
            for key, direct_name, daemon_one, direct in cases:
                daemon_rate, daemon_failed = drive(seconds, clients, daemon_one)
                direct_rate, direct_failed = direct()
                print(f"{key:<22} {daemon_rate:10.0f} {daemon_failed:5d} {direct_name:>8} {direct_rate:10.0f} "
                      f"{direct_failed:5d} {daemon_rate / direct_rate:6.2f}")


if __name__ == "__main__":
    main()
