"""The active checks under TLS: the check-list request and every upload go
through the same handshake, with a pre-shared key (stunnel4 in front of the
test server) or with certificates (the test server's own TLS), and a server
that fails the check is never sent a byte of data."""
import pytest

from active_helpers import active_agent
from active_server import ActiveServer, check
from conftest import AGENT
from daemon import wait_until
from tls_helpers import (IDENTITY, KEY_HEX, make_pki, server_context, stunnel, write_key)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki") / "ca")


class Via:
    """A ServerActive entry for a server reached on another port."""

    def __init__(self, port):
        self.address = f"127.0.0.1:{port}"


def psk_agent(tmp_path, via, key_hex=KEY_HEX):
    key = write_key(tmp_path / "psk.key", key_hex)
    return active_agent(tmp_path, via, StartAgents=0, ActiveEncryption="psk", PreSharedKeyIdentity=IDENTITY,
                        PreSharedKeyFile=key, BufferSend=1)


def started_to_fail(agent):
    return [line for line in agent.log().splitlines() if "started to fail" in line]


def test_psk_request_and_uploads(tmp_path):
    with ActiveServer(checks=[check("agent.ping")]) as server, \
            stunnel(tmp_path / "stunnel", server.port) as port, psk_agent(tmp_path, Via(port)) as agent:
        assert server.wait(lambda s: len(s.uploads()) >= 2, 15), agent.log()
        assert server.values("agent.ping")
        assert started_to_fail(agent) == []
        assert KEY_HEX not in agent.log()


def test_psk_wrong_key_sends_nothing(tmp_path):
    with ActiveServer(checks=[check("agent.ping")]) as server, \
            stunnel(tmp_path / "stunnel", server.port) as port, \
            psk_agent(tmp_path, Via(port), key_hex="00" * 32) as agent:
        assert wait_until(lambda: started_to_fail(agent), 10), agent.log()
        assert "TLS handshake failed" in started_to_fail(agent)[0]
        assert server.exchanges() == []


def test_psk_to_plain_server_fails(tmp_path):
    with ActiveServer(checks=[check("agent.ping")]) as server, psk_agent(tmp_path, server) as agent:
        assert wait_until(lambda: started_to_fail(agent), 10), agent.log()
        assert "TLS handshake failed" in started_to_fail(agent)[0]
        assert server.requests() == []


# (server certificate, CA the server trusts, extra agent settings, works, a part of the failure)
CERT_CASES = [
    ("server", None, {}, True, None),
    ("server", None, {"PeerName": "localhost"}, True, None),
    ("server", None, {"PeerName": "other.test"}, False, "hostname mismatch"),
    # Without PeerName the address written in ServerActive is checked.
    ("other", None, {}, False, "IP address mismatch"),
    ("expired", None, {"PeerName": "agent.test"}, False, "certificate has expired"),
    # Under TLS 1.3 the client's certificate is judged after the client's
    # handshake ended: the server's alert arrives on the first read.
    ("server", "rogue-ca/ca.crt", {}, False, "alert unknown ca"),
    ("server", None, {"RevocationFile": "crl"}, True, None),
    ("revoked", None, {"RevocationFile": "crl", "PeerName": "agent.test"}, False, "certificate revoked"),
]


@pytest.mark.parametrize("cert,trusted,extra,works,reason", CERT_CASES)
def test_cert_outcomes(tmp_path, pki, cert, trusted, extra, works, reason):
    extra = {name: pki.crl if value == "crl" else value for name, value in extra.items()}
    ctx = server_context(pki, cert, trusted and pki.dir / trusted)
    with ActiveServer(checks=[check("agent.ping")], tls=ctx) as server, \
            active_agent(tmp_path, server, StartAgents=0, ActiveEncryption="cert", BufferSend=1,
                         CertificateFile=pki.cert("agent"), PrivateKeyFile=pki.key("agent"), TrustedCAFile=pki.ca,
                         **extra) as agent:
        if works:
            assert server.wait(lambda s: len(s.uploads()) >= 1 and s.requests(), 15), agent.log()
            assert started_to_fail(agent) == []
        else:
            assert wait_until(lambda: started_to_fail(agent), 10), agent.log()
            assert reason in started_to_fail(agent)[0]
            assert server.requests() == [] and server.uploads(accepted_only=False) == []


def slow_writer(folder):
    """The agent under strace, each of its writes held back 0.2 s: the
    request after the handshake leaves only once a server that refused the
    agent's certificate has sent its alert and reset the connection."""
    wrapper = folder / "agent-slow-writes"
    wrapper.write_text(f"#!/bin/sh\nexec strace -D -f -qq -o /dev/null -e trace=write "
                       f"-e inject=write:delay_enter=200000 {AGENT} \"$@\" >{folder}/strace.out 2>&1\n")
    wrapper.chmod(0o755)
    return wrapper


def test_refusal_after_handshake_named_when_the_write_meets_the_reset(tmp_path, pki):
    """Whether the agent's request leaves before the server's alert arrives
    (the first read meets the alert) or after its reset (the write fails),
    the failure names the server's reason."""
    with ActiveServer(checks=[check("agent.ping")], tls=server_context(pki, "server", pki.dir / "rogue-ca/ca.crt")) \
            as server, active_agent(tmp_path, server, StartAgents=0, ActiveEncryption="cert", BufferSend=1,
                                    CertificateFile=pki.cert("agent"), PrivateKeyFile=pki.key("agent"),
                                    TrustedCAFile=pki.ca, program=slow_writer(tmp_path)) as agent:
        assert wait_until(lambda: started_to_fail(agent), 20), agent.log()
        assert "TLS write failed" in started_to_fail(agent)[0] and "alert unknown ca" in started_to_fail(agent)[0]
        assert server.requests() == []
