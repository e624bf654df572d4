"""Bad TLS input never crashes or stalls a listener: garbage after the
handshake byte, a cut ClientHello, a handshake that stalls (held at most
Timeout), a hundred failed handshakes in a row (no descriptor or memory
left behind) and a peer that closes inside a record."""
import os
import pathlib
import random
import socket
import ssl
import threading
import time

import pytest

from conftest import AGENT
from daemon import alive, frame, running_agent, wait_until
from test_passive_badinput import open_fds, send_and_close
from tls_helpers import cert_settings, client_context, make_pki, tls_query

PING = frame(b"agent.ping")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki") / "ca")


def client_hello(ctx):
    """The first flight of a real client, made through memory buffers."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        conn.do_handshake()
    return outgoing.read()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def failed_handshakes(port, count):
    ctx = ssl.create_default_context()  # trusts no test certificate, shows none
    for _ in range(count):
        with pytest.raises(OSError):
            tls_query(port, ctx, PING)


def test_garbage_and_cut_handshakes(tmp_path, pki):
    rng = random.Random(22)
    hello = client_hello(client_context(pki))
    payloads = [b"\x16", b"\x16\x03\x01", b"\x16\x03\x01\xff\xff", hello[: len(hello) // 2], hello[:5], hello[:-1]]
    payloads += [b"\x16" + bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 3000))) for _ in range(20)]
    payloads += [hello[:9] + bytes(rng.getrandbits(8) for _ in range(len(hello) - 9)) for _ in range(10)]
    with running_agent(tmp_path, Timeout=1, **cert_settings(pki)) as agent:
        before = {pid: open_fds(pid) for pid in agent.workers}
        for payload in payloads:
            send_and_close(agent.port, payload)
        # A peer that closes inside a record, after a good handshake.
        for cut in (b"\x17\x03\x03\x00\x40abc", b"\x17\x03", b"\x15\x03\x03\x00\x02\x01"):
            with socket.create_connection(("127.0.0.1", agent.port), timeout=10) as raw:
                sock = client_context(pki).wrap_socket(raw, server_hostname="localhost")
                os.write(sock.fileno(), cut)
                sock.close()
        assert tls_query(agent.port, client_context(pki), PING) == frame(b"1")
        assert all(alive(pid) for pid in agent.workers)
        assert wait_until(lambda: {pid: open_fds(pid) for pid in agent.workers} == before, 5)


def test_stalled_handshake_holds_a_listener_for_timeout_only(tmp_path, pki):
    hello = client_hello(client_context(pki))
    with running_agent(tmp_path, Timeout=2, StartAgents=1, **cert_settings(pki)) as agent:
        # A real ClientHello, then silence: the agent answers it and waits
        # for the client's next flight, which never comes.
        staller = socket.create_connection(("127.0.0.1", agent.port))
        staller.sendall(hello)
        half = socket.create_connection(("127.0.0.1", agent.port))
        half.sendall(hello[:20])
        # A peer that completes the handshake and then sends no request.
        quiet = client_context(pki).wrap_socket(socket.create_connection(("127.0.0.1", agent.port)),
                                                server_hostname="localhost", do_handshake_on_connect=False)
        handshake = threading.Thread(target=quiet.do_handshake, daemon=True)
        handshake.start()
        try:
            start = time.monotonic()
            assert tls_query(agent.port, client_context(pki), PING, timeout=20) == frame(b"1")
            # Three stalled peers on one listener: three rounds of Timeout.
            assert time.monotonic() - start < 3 * 2 + 2
            assert wait_until(lambda: agent.log().count("TLS handshake failed: timed out") == 2, 5), agent.log()
            handshake.join(5)
            assert not handshake.is_alive()
        finally:
            staller.close()
            half.close()
            quiet.close()


def test_hundred_failed_handshakes(tmp_path, pki):
    with running_agent(tmp_path, StartAgents=1, **cert_settings(pki)) as agent:
        (listener,) = [pid for pid in agent.workers if b"listener" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()]
        failed_handshakes(agent.port, 100)
        fds, rss = open_fds(listener), rss_kb(listener)
        failed_handshakes(agent.port, 100)
        assert tls_query(agent.port, client_context(pki), PING) == frame(b"1")
        assert open_fds(listener) == fds
        # OpenSSL's lazy set-up is done after the first round; what a second
        # round adds would be what each handshake leaves behind. (A
        # sanitizer holds freed memory back, so only a plain build shows it.)
        if b"__asan_init" not in AGENT.read_bytes():
            assert rss_kb(listener) - rss < 512, (rss, rss_kb(listener))
        assert agent.log().count("refused: TLS handshake failed") == 200
