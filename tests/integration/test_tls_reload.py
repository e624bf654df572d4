"""A renewed certificate needs no restart: the listener loads the
certificate files again when they change, and keeps the old ones, with one
warning, when the new files do not load."""
import os
import shutil
import ssl
import time

import pytest

from daemon import running_agent
from tls_helpers import cert_settings, client_context, make_pki, server_cert

WARNING = "TLS certificate files changed but do not load, keeping the previous ones"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki") / "ca")


def replace(path, data):
    """Replaces the file by renaming a new one over it, as renewal tools do."""
    fresh = path.with_suffix(".new")
    fresh.write_bytes(data)
    os.replace(fresh, path)


def der(path):
    """The DER form of a PEM file that `openssl ca` wrote, text part and all."""
    text = path.read_text()
    return ssl.PEM_cert_to_DER_cert(text[text.index("-----BEGIN CERTIFICATE-----"):])


def test_renewed_certificate_is_served(tmp_path, pki):
    cert, key = tmp_path / "agent.crt", tmp_path / "agent.key"
    shutil.copy(pki.cert("server"), cert)
    shutil.copy(pki.key("server"), key)
    renewed_cert, renewed_key = pki.sign("renewed")
    ctx = client_context(pki)
    settings = {**cert_settings(pki), "CertificateFile": cert, "PrivateKeyFile": key}
    with running_agent(tmp_path, StartAgents=1, **settings) as agent:
        assert server_cert(agent.port, ctx) == der(pki.cert("server"))
        replace(key, renewed_key.read_bytes())
        replace(cert, renewed_cert.read_bytes())
        time.sleep(1.1)  # the files are looked at once a second at most
        assert server_cert(agent.port, ctx) == der(renewed_cert)

        replace(cert, b"not a certificate\n")
        time.sleep(1.1)
        for _ in range(3):
            assert server_cert(agent.port, ctx) == der(renewed_cert)
        assert agent.log().count(WARNING) == 1, agent.log()
