"""The agent without OpenSSL: a build with -DKVR_TLS=OFF refuses every TLS
setting at start with a message that names it, serves plain peers as
before and refuses a TLS handshake with a log line. The build with OpenSSL
maps no OpenSSL library until a setting asks for TLS. The build without
OpenSSL is the one that KVR_NOTLS_AGENT names (scripts/run-tests.sh makes
it); without it those tests are skipped."""
import os
import pathlib
import subprocess

import pytest

from config_helpers import stderr_lines
from daemon import free_port, running_agent, wait_until
from tls_helpers import KEY_HEX, psk_options, psk_settings, s_client, write_key

NOTLS = os.environ.get("KVR_NOTLS_AGENT")
needs_notls = pytest.mark.skipif(not NOTLS, reason="KVR_NOTLS_AGENT names no agent built with -DKVR_TLS=OFF")


def openssl_mapped(pid):
    return "libssl" in pathlib.Path(f"/proc/{pid}/maps").read_text()


@needs_notls
@pytest.mark.parametrize("setting,value", [("PassiveEncryption", "psk"), ("ActiveEncryption", "cert"),
                                           ("PreSharedKeyIdentity", "id"), ("PeerName", "server.test"),
                                           ("TrustedCAFile", "/etc/ssl/certs/ca-certificates.crt")])
def test_without_openssl_tls_settings_are_refused(tmp_path, setting, value):
    config = tmp_path / "agent.conf"
    config.write_text(f"Server=127.0.0.1\nListenPort={free_port()}\nAllowRoot=1\nPidFile={tmp_path}/pid\n"
                      f"LogFile={tmp_path}/log\n{setting}={value}\n")
    proc = subprocess.run([NOTLS, "-c", str(config)], capture_output=True, timeout=30)
    assert proc.returncode == 1
    assert f'error in the "{setting}" option: this agent was built without TLS support (KVR_TLS=OFF)' in \
        stderr_lines(proc)


@needs_notls
def test_without_openssl_plain_is_served_and_tls_refused(tmp_path):
    with running_agent(tmp_path, program=pathlib.Path(NOTLS), PassiveEncryption="none",
                       ActiveEncryption="none") as agent:
        assert agent.query("agent.ping") == "1"
        assert s_client(agent.port, b"agent.ping\n", *psk_options())[1] == b""
        assert wait_until(lambda: "refused: TLS is not allowed by PassiveEncryption" in agent.log(), 5), agent.log()
        assert not any(openssl_mapped(pid) for pid in [agent.pid, *agent.workers])


def test_openssl_is_mapped_only_when_asked_for(tmp_path):
    with running_agent(tmp_path) as agent:
        assert not any(openssl_mapped(pid) for pid in [agent.pid, *agent.workers])
    key = write_key(tmp_path / "psk.key")
    with running_agent(tmp_path, **psk_settings(key)) as agent:
        assert all(openssl_mapped(pid) for pid in [agent.pid, *agent.workers])
        assert KEY_HEX not in agent.log()
