"""The listener under TLS, against openssl s_client and Python's ssl module:
each mode's handshake outcomes, plain peers under "none" and "none,psk",
nothing answered in clear text under "psk" or "cert", and the Server check
before any TLS work."""
import socket
import subprocess

import pytest

from daemon import frame, running_agent, unframe, wait_until
from test_passive_badinput import send_and_close
from tls_helpers import (IDENTITY, KEY_HEX, cert_settings, client_context, make_pki, psk_options, psk_settings,
                         s_client, tls_query, write_key)

PING = frame(b"agent.ping")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki") / "ca")


def refusals(agent):
    return [line for line in agent.log().splitlines() if "refused:" in line]


def wait_refusal(agent, text, count=1):
    assert wait_until(lambda: sum(text in line for line in refusals(agent)) >= count, 5), agent.log()


def expect_outcome(agent, options, answered, reason):
    """Asks agent.ping through s_client with `options`: answered, or refused
    with a log line holding `reason`."""
    status, reply = s_client(agent.port, PING, *options)
    if answered:
        assert unframe(reply) == b"1", (status, reply, agent.log())
    else:
        assert reply == b""
        wait_refusal(agent, reason)


def plain_reply(agent, payload=PING):
    try:
        return agent.query_raw(payload, timeout=5)
    except ConnectionResetError:
        return b""


# (s_client options, answered, a part of the refusal line)
PSK_CASES = [
    ([], True, None),
    (["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"], True, None),
    # A client that puts TLS_AES_256_GCM_SHA384 first still gets a SHA-256
    # suite; one that offers nothing else fails cleanly.
    (["-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"], True, None),
    (["-ciphersuites", "TLS_AES_256_GCM_SHA384"], False, "no shared cipher"),
    (["-tls1_2"], False, "TLS handshake failed"),
    (psk_options(key="00" * 32), False, "binder does not verify"),
    (psk_options(identity="somebody-else"), False, "TLS handshake failed"),
]


@pytest.mark.parametrize("options,answered,reason", PSK_CASES)
def test_psk_handshakes(tmp_path, options, answered, reason):
    key = write_key(tmp_path / "psk.key")
    with running_agent(tmp_path, Timeout=2, **psk_settings(key)) as agent:
        given = options if any(o.startswith("-psk") for o in options) else psk_options() + options
        expect_outcome(agent, given, answered, reason)
        # No clear text under "psk", and the listener serves the next peer.
        assert plain_reply(agent) == b""
        wait_refusal(agent, "plain text is not allowed by PassiveEncryption")
        assert unframe(s_client(agent.port, PING, *psk_options())[1]) == b"1"
        assert KEY_HEX not in agent.log()


def psk_client_hello():
    """The first flight of openssl s_client with the key, as it arrives at a
    listening socket of this test."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        client = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{server.getsockname()[1]}",
                                   "-quiet", *psk_options()], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            server.settimeout(10)
            conn, _ = server.accept()
            with conn:
                conn.settimeout(10)
                return conn.recv(65536)
        finally:
            client.kill()
            client.wait()


def test_psk_peer_that_leaves_after_its_hello(tmp_path):
    """A key handshake that ends before any certificate could be looked at
    gives OpenSSL's or the system's reason, never a verdict on a certificate
    (a session made for the key carries the placeholder of one never
    verified)."""
    key = write_key(tmp_path / "psk.key")
    hello = psk_client_hello()
    assert hello[:1] == b"\x16"
    with running_agent(tmp_path, Timeout=2, **psk_settings(key)) as agent:
        send_and_close(agent.port, hello)
        wait_refusal(agent, "TLS handshake failed")
        assert "certificate" not in refusals(agent)[0], agent.log()
        assert unframe(s_client(agent.port, PING, *psk_options())[1]) == b"1"


def test_migration_serves_plain_and_psk(tmp_path):
    key = write_key(tmp_path / "psk.key")
    with running_agent(tmp_path, Server="127.0.0.1,::1", **psk_settings(key, "none,psk")) as agent:
        assert agent.query("agent.ping") == "1"
        assert agent.query("agent.ping", framed=False) == "1"
        assert unframe(s_client(agent.port, b"agent.ping\n", *psk_options())[1]) == b"1"
        # The same over IPv6.
        assert unframe(s_client(agent.port, b"agent.ping\n", *psk_options(), host="::1")[1]) == b"1"
        assert refusals(agent) == []


def test_plain_listener_refuses_tls(tmp_path, pki):
    with running_agent(tmp_path) as agent:
        status, reply = s_client(agent.port, PING, *psk_options())
        assert reply == b""
        wait_refusal(agent, "TLS is not allowed by PassiveEncryption")
        assert agent.query("agent.ping") == "1"


def test_server_check_comes_first(tmp_path):
    key = write_key(tmp_path / "psk.key")
    with running_agent(tmp_path, Server="127.0.0.2", DebugLevel=4, **psk_settings(key)) as agent:
        assert s_client(agent.port, PING, *psk_options())[1] == b""
        assert wait_until(lambda: "Connection from [127.0.0.1] rejected" in agent.log(), 5), agent.log()
        assert refusals(agent) == []


# (client certificate or None, extra settings, answered, a part of the refusal line)
CERT_CASES = [
    ("agent", {}, True, None),
    ("agent", {"PeerName": "agent.test"}, True, None),
    ("cn_only", {"PeerName": "agent.test"}, True, None),
    ("other", {"PeerName": "agent.test"}, False, "hostname mismatch"),
    ("revoked", {"RevocationFile": "crl"}, False, "certificate revoked"),
    ("agent", {"RevocationFile": "crl"}, True, None),
    ("expired", {}, False, "certificate has expired"),
    ("rogue", {}, False, "unable to get local issuer certificate"),
    (None, {}, False, "peer did not return a certificate"),
]


@pytest.mark.parametrize("client,extra,answered,reason", CERT_CASES)
def test_cert_handshakes(tmp_path, pki, client, extra, answered, reason):
    extra = {name: pki.crl if value == "crl" else value for name, value in extra.items()}
    with running_agent(tmp_path, Timeout=2, **cert_settings(pki, **extra)) as agent:
        options = ["-CAfile", pki.ca, "-verify_return_error", "-verify_hostname", "localhost"]
        if client is not None:
            options += ["-cert", pki.cert(client), "-key", pki.key(client)]
        expect_outcome(agent, options, answered, reason)
        assert plain_reply(agent) == b""
        assert tls_query(agent.port, client_context(pki), PING) == frame(b"1")


def test_cert_and_psk_together(tmp_path, pki):
    key = write_key(tmp_path / "psk.key")
    settings = {**cert_settings(pki), **psk_settings(key, "psk,cert")}
    with running_agent(tmp_path, **settings) as agent:
        assert unframe(s_client(agent.port, PING, *psk_options())[1]) == b"1"
        assert tls_query(agent.port, client_context(pki), PING) == frame(b"1")
        assert plain_reply(agent) == b""
        # TLS 1.2 is allowed with certificates.
        assert unframe(s_client(agent.port, PING, "-tls1_2", "-CAfile", pki.ca, "-cert", pki.cert("agent"),
                                "-key", pki.key("agent"))[1]) == b"1"


def test_long_answer_over_tls(tmp_path, pki):
    """An answer longer than one TLS record, and a request split over
    records, keep their framing."""
    with running_agent(tmp_path, **cert_settings(pki), UserParameter="big,head -c 70000 /dev/zero | tr '\\0' x",
                       UnsafeUserParameters=1) as agent:
        with socket.create_connection(("127.0.0.1", agent.port), timeout=10) as raw:
            with client_context(pki).wrap_socket(raw, server_hostname="localhost") as sock:
                request = frame(b"big")
                sock.sendall(request[:7])
                sock.sendall(request[7:])
                reply = b""
                while chunk := sock.recv(65536):
                    reply += chunk
        assert unframe(reply) == b"x" * 70000
