"""The TLS settings at start: every refusal is a configuration error (status
1) with a message that names the setting, and a key file that only its owner
and group may read is taken."""
import pytest

from config_helpers import daemon_check, stderr_lines
from daemon import free_port, running_agent
from tls_helpers import IDENTITY, KEY_HEX, make_pki, write_key


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki") / "ca")


def base(tmp_path):
    return {"Server": "127.0.0.1", "ListenPort": free_port(), "AllowRoot": 1,
            "PidFile": tmp_path / "agent.pid", "LogFile": tmp_path / "agent.log"}


# (settings, the setting the message names, a part of the message). "KEY"
# is a key file of the given text and mode, "PKI:name" a file of the set.
REFUSALS = [
    ({"PassiveEncryption": "tls"}, "PassiveEncryption", "must be a comma list of none, psk and cert"),
    ({"PassiveEncryption": "none,"}, "PassiveEncryption", "must be a comma list"),
    ({"ActiveEncryption": "none,psk"}, "ActiveEncryption", "must be none, psk or cert"),
    ({"PassiveEncryption": "psk", "PreSharedKeyFile": ("KEY", KEY_HEX, 0o600)}, "PreSharedKeyIdentity",
     "must be set for the encryption \"psk\""),
    ({"ActiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY}, "PreSharedKeyFile", "must be set"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": "x" * 129, "PreSharedKeyFile": ("KEY", KEY_HEX, 0o600)},
     "PreSharedKeyIdentity", "is longer than 128 bytes"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": b"agent\xff", "PreSharedKeyFile": ("KEY", KEY_HEX, 0o600)},
     "PreSharedKeyIdentity", "is not UTF-8"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": "/nonexistent/key"},
     "PreSharedKeyFile", "cannot be read: [2] No such file or directory"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": ("KEY", KEY_HEX, 0o604)},
     "PreSharedKeyFile", "can be read by other users"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": ("KEY", "a" * 33, 0o600)},
     "PreSharedKeyFile", "holds an odd number of hex digits"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": ("KEY", "g" * 32, 0o600)},
     "PreSharedKeyFile", "must hold hex digits only"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": ("KEY", "ab\ncd" * 8, 0o600)},
     "PreSharedKeyFile", "must hold hex digits only"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": ("KEY", "a" * 30, 0o600)},
     "PreSharedKeyFile", "shorter than 32 hex digits"),
    ({"PassiveEncryption": "psk", "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": ("KEY", "a" * 514, 0o600)},
     "PreSharedKeyFile", "longer than 512 hex digits"),
    ({"PassiveEncryption": "cert", "PrivateKeyFile": "PKI:server.key", "TrustedCAFile": "PKI:ca.crt"},
     "CertificateFile", "must be set for the encryption \"cert\""),
    ({"ActiveEncryption": "cert", "CertificateFile": "PKI:server.crt", "TrustedCAFile": "PKI:ca.crt"},
     "PrivateKeyFile", "must be set"),
    ({"PassiveEncryption": "none,cert", "CertificateFile": "PKI:server.crt", "PrivateKeyFile": "PKI:server.key"},
     "TrustedCAFile", "must be set"),
    ({"PassiveEncryption": "cert", "CertificateFile": "PKI:server.crt", "PrivateKeyFile": "PKI:server.key",
      "TrustedCAFile": "/nonexistent/ca.crt"}, "TrustedCAFile", "cannot be read"),
    ({"PassiveEncryption": "cert", "CertificateFile": "PKI:server.crt", "PrivateKeyFile": "PKI:agent.key",
      "TrustedCAFile": "PKI:ca.crt"}, "PrivateKeyFile", "does not belong to the certificate"),
    ({"PassiveEncryption": "cert", "CertificateFile": "PKI:server.key", "PrivateKeyFile": "PKI:server.key",
      "TrustedCAFile": "PKI:ca.crt"}, "CertificateFile", "cannot load the certificate"),
    ({"PassiveEncryption": "cert", "CertificateFile": "PKI:server.crt", "PrivateKeyFile": "PKI:server.key",
      "TrustedCAFile": "PKI:ca.crt", "RevocationFile": "/nonexistent/crl.pem"}, "RevocationFile", "cannot be read"),
    ({"PassiveEncryption": "cert", "CertificateFile": "PKI:server.crt", "PrivateKeyFile": "PKI:server.key",
      "TrustedCAFile": "PKI:ca.crt", "RevocationFile": "PKI:ca.crt"}, "RevocationFile",
     "cannot load the revocation list"),
]


def resolve(value, tmp_path, pki):
    if isinstance(value, tuple):
        _, text, mode = value
        return write_key(tmp_path / "psk.key", text, mode)
    if isinstance(value, str) and value.startswith("PKI:"):
        return pki.dir / value[4:]
    return value


def write_settings(path, settings):
    lines = []
    for name, value in settings.items():
        value = value if isinstance(value, bytes) else str(value).encode()
        lines.append(name.encode() + b"=" + value)
    path.write_bytes(b"\n".join(lines) + b"\n")
    return path


@pytest.mark.parametrize("settings,setting,message", REFUSALS)
def test_refused_at_start(tmp_path, pki, settings, setting, message):
    settings = {name: resolve(value, tmp_path, pki) for name, value in settings.items()}
    proc = daemon_check(write_settings(tmp_path / "agent.conf", {**base(tmp_path), **settings}))
    assert proc.returncode == 1, proc.stderr
    lines = stderr_lines(proc)
    assert any(f'"{setting}"' in line and message in line for line in lines), lines
    # The key never reaches the terminal.
    assert KEY_HEX.encode() not in proc.stderr
    assert not (tmp_path / "agent.pid").exists()


@pytest.mark.parametrize("mode", [0o600, 0o640])
def test_key_readable_by_owner_and_group(tmp_path, mode):
    key = write_key(tmp_path / "psk.key", mode=mode)
    with running_agent(tmp_path, PassiveEncryption="none,psk", PreSharedKeyIdentity=IDENTITY,
                       PreSharedKeyFile=key) as agent:
        assert agent.query("agent.ping") == "1"
        assert KEY_HEX not in agent.log()
