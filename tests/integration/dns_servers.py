"""Name servers for the DNS item tests, all on loopback port 53 (the items
take no port): nsd from its Debian package with a zone of the test's own, a
stand-in of our own for answers no real server gives, and a private mount
namespace whose /etc/resolv.conf names one of them, for everything that asks
the configured resolver (the print mode, keys without an address).

    address = free_dns_address()      a 127.53.x.y with port 53 free
    with nsd_server(tmp_path, zone_name, zone_text) as address: ...
    with StandIn(address, answer) as stand_in: ...
    argv = private_resolver(argv, tmp_path, address)
"""
import contextlib
import os
import random
import shlex
import signal
import socket
import struct
import subprocess
import threading
import time

NSD = "/usr/sbin/nsd"
DIG = "/usr/bin/dig"
UNSHARE = "/usr/bin/unshare"


def free_dns_address():
    """A loopback address in 127.53.0.0/16 on which UDP and TCP port 53 are
    free now (tests of other runs may hold some)."""
    for _ in range(200):
        address = f"127.53.{random.randint(0, 255)}.{random.randint(1, 254)}"
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
                u.bind((address, 53))
                t.bind((address, 53))
            return address
        except OSError:
            continue
    raise RuntimeError("no free loopback address for port 53")


def dig(address, name, rtype, *options, prefix=()):
    """The answer section of a plain client's query, one record a line."""
    out = subprocess.run([*prefix, DIG, f"@{address}", "+time=2", "+tries=1", "+short", *options, name, rtype],
                         capture_output=True, text=True, timeout=10)
    return out.stdout


NSD_CONF = """server:
  ip-address: {address}
  port: 53
  do-ip6: {do_ip6}
  username: ""
  chroot: ""
  zonesdir: "{dir}"
  pidfile: "{dir}/nsd.pid"
  database: ""
  zonelistfile: "{dir}/zone.list"
  xfrdfile: "{dir}/xfrd.state"
  xfrdir: "{dir}"
  logfile: "{dir}/nsd.log"
  server-count: 1
  verbosity: 1
  rrl-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: "{zone}"
  zonefile: "{zone}.zone"
"""


def _pid_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


@contextlib.contextmanager
def nsd_server(directory, zone, zone_text, address=None, prefix=()):
    """Runs nsd with a private configuration in `directory`, serving `zone`
    from `zone_text`, on `address` (default: a free 127.53.x.y) port 53;
    yields that address once a plain client gets the zone's SOA from it;
    stops nsd by its pid. `prefix` starts nsd and the client (e.g. inside a
    network namespace: ip netns exec NAME)."""
    directory.mkdir(exist_ok=True)
    (directory / f"{zone}.zone").write_text(zone_text)
    fixed = address
    for _ in range(5):
        address = fixed or free_dns_address()
        (directory / "nsd.conf").write_text(NSD_CONF.format(address=address, dir=directory, zone=zone,
                                                            do_ip6="yes" if ":" in address else "no"))
        pid_path = directory / "nsd.pid"
        pid_path.unlink(missing_ok=True)
        if subprocess.run([*prefix, NSD, "-c", str(directory / "nsd.conf")], timeout=30).returncode != 0:
            continue  # the address was taken meanwhile: try another one
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not dig(address, zone, "SOA", prefix=prefix):
            time.sleep(0.1)
        pid = int(pid_path.read_text()) if pid_path.exists() else None
        if pid is not None and dig(address, zone, "SOA", prefix=prefix):
            break
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
            _pid_gone(pid, 10)
    else:
        raise RuntimeError("nsd did not start: " + (directory / "nsd.log").read_text())
    try:
        yield address
    finally:
        os.kill(pid, signal.SIGTERM)
        assert _pid_gone(pid, 10), "nsd did not stop"


def private_resolver(argv, directory, address):
    """`argv` run in a mount namespace of its own whose /etc/resolv.conf names
    only `address`; the program keeps the process id of the command."""
    resolv = directory / "resolv.conf"
    resolv.write_text(f"nameserver {address}\noptions timeout:1 attempts:1\n")
    script = f"mount --bind {shlex.quote(str(resolv))} /etc/resolv.conf && exec \"$@\""
    return [UNSHARE, "-m", "sh", "-c", script, "sh", *[a if isinstance(a, bytes) else str(a) for a in argv]]


# ---- the stand-in ----

HEADER = struct.Struct(">HHHHHH")


def question_end(query):
    """The offset just after the question's name, type and class."""
    i = HEADER.size
    while query[i] != 0:
        i += query[i] + 1
    return i + 5


def qname(query):
    labels, i = [], HEADER.size
    while query[i] != 0:
        labels.append(query[i + 1:i + 1 + query[i]].decode())
        i += query[i] + 1
    return ".".join(labels)


def reply(query, records=b"", answers=0, flags=0x8580):
    """A reply to `query` (flags: response, authoritative, recursion wanted
    and available, no error) with `answers` as its answer count and the raw
    `records` after the question."""
    (qid,) = struct.unpack(">H", query[:2])
    return HEADER.pack(qid, flags, 1, answers, 0, 0) + query[HEADER.size:question_end(query)] + records


def a_record(address, owner=b"\xc0\x0c"):
    """An A record of the question's name (a pointer to it by default)."""
    return owner + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)


class StandIn:
    """A UDP and TCP name server of our own on `address`:53. `answer(query,
    over_tcp)` returns the reply's bytes, or None to stay silent (over TCP the
    connection is then held open until the stand-in stops)."""

    def __init__(self, address, answer):
        self.address, self.answer = address, answer
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind((address, 53))
        self.tcp.bind((address, 53))
        self.tcp.listen(16)
        self.udp.settimeout(0.2)
        self.tcp.settimeout(0.2)
        self.stopping = threading.Event()
        self.held = []
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True),
                        threading.Thread(target=self._serve_tcp, daemon=True)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(5)
        for s in self.held + [self.udp, self.tcp]:
            s.close()

    def _serve_udp(self):
        while not self.stopping.is_set():
            try:
                query, peer = self.udp.recvfrom(4096)
            except socket.timeout:
                continue
            data = self.answer(query, False)
            if data is not None:
                self.udp.sendto(data, peer)

    def _serve_tcp(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            self.held.append(conn)
            conn.settimeout(2)
            try:
                (length,) = struct.unpack(">H", conn.recv(2))
                query = conn.recv(length)
            except (OSError, struct.error):
                continue
            data = self.answer(query, True)
            if data is not None:
                conn.sendall(struct.pack(">H", len(data)) + data)
