"""Keys, certificates and TLS peers of the encryption tests.

make_pki(folder) makes, with the openssl command, a CA and certificates
signed by it: "server" (localhost and 127.0.0.1), "agent" (agent.test),
"other" (other.test), "cn_only" (agent.test as its common name and no other
name), "expired", "revoked" (listed in the CA's revocation list), and "rogue",
signed by a CA that nobody trusts. Every certificate is EC P-256, so the set
is made in well under a second."""
import contextlib
import pathlib
import socket
import ssl
import subprocess

from daemon import free_port, port_listening, wait_until

IDENTITY = "agent-22"
# A key of printable bytes, so that stunnel (which reads its keys as text)
# and the agent (hex) hold the same one.
KEY_TEXT = "kavrel-zudora-tls-test-key-0123"
KEY_HEX = KEY_TEXT.encode().hex()

CA_CONFIG = """[ca]
default_ca = ca_default
[ca_default]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir
certificate = $dir/ca.crt
private_key = $dir/ca.key
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = policy_any
unique_subject = no
copy_extensions = copy
[policy_any]
commonName = supplied
"""

CERTS = {  # name: (common name, alternative names or None, openssl ca options)
    "server": ("localhost", "DNS:localhost,IP:127.0.0.1", []),
    "agent": ("agent.test", "DNS:agent.test", []),
    "other": ("other.test", "DNS:other.test", []),
    "cn_only": ("agent.test", None, []),
    "expired": ("agent.test", "DNS:agent.test", ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"]),
    "revoked": ("agent.test", "DNS:agent.test", []),
}


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def _self_signed(folder, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "3650", "-subj", subject, cwd=folder)


def _signed(folder, name, common_name, alt_names, ca_options, config="ca.cnf"):
    extra = ["-addext", f"subjectAltName={alt_names}"] if alt_names else []
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={common_name}", *extra, cwd=folder)
    _openssl("ca", "-batch", "-config", config, "-in", f"{name}.csr", "-out", f"{name}.crt", *ca_options,
             cwd=folder)


def _ca(folder, name):
    folder.mkdir()
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("01\n")
    (folder / "crlnumber").write_text("01\n")
    (folder / "ca.cnf").write_text(CA_CONFIG.format(dir=folder))
    _self_signed(folder, "ca", f"/CN={name}")


class Pki:
    def __init__(self, folder):
        self.dir = folder

    def cert(self, name):
        return self.dir / f"{name}.crt"

    def key(self, name):
        return self.dir / f"{name}.key"

    @property
    def ca(self):
        return self.dir / "ca.crt"

    @property
    def crl(self):
        return self.dir / "crl.pem"

    def sign(self, name, common_name="localhost", alt_names="DNS:localhost,IP:127.0.0.1"):
        """Makes one more certificate signed by the CA (a renewal)."""
        _signed(self.dir, name, common_name, alt_names, [])
        return self.cert(name), self.key(name)


def make_pki(folder):
    folder = pathlib.Path(folder)
    _ca(folder, "Kavrel Test CA")
    for name, (common_name, alt_names, options) in CERTS.items():
        _signed(folder, name, common_name, alt_names, options)
    _openssl("ca", "-batch", "-config", "ca.cnf", "-revoke", "revoked.crt", cwd=folder)
    _openssl("ca", "-batch", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem", cwd=folder)
    rogue = folder / "rogue-ca"
    _ca(rogue, "Rogue CA")
    _signed(rogue, "rogue", "agent.test", "DNS:agent.test", [])
    for suffix in ("crt", "key"):
        (folder / f"rogue.{suffix}").write_bytes((rogue / f"rogue.{suffix}").read_bytes())
    return Pki(folder)


def write_key(path, text=KEY_HEX, mode=0o600):
    path.write_text(text + "\n")
    path.chmod(mode)
    return path


def psk_settings(key_file, mode="psk"):
    return {"PassiveEncryption": mode, "PreSharedKeyIdentity": IDENTITY, "PreSharedKeyFile": key_file}


def cert_settings(pki, mode="cert", **extra):
    settings = {"PassiveEncryption": mode, "CertificateFile": pki.cert("server"),
                "PrivateKeyFile": pki.key("server"), "TrustedCAFile": pki.ca}
    settings.update(extra)
    return settings


def s_client(port, request=b"agent.ping\n", *options, timeout=10, host="127.0.0.1"):
    """Sends `request` through `openssl s_client` to `host` and returns
    (status, the bytes the agent sent back)."""
    address = f"[{host}]" if ":" in host else host
    argv = ["openssl", "s_client", "-connect", f"{address}:{port}", "-quiet", *map(str, options)]
    proc = subprocess.run(argv, input=request, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout


def psk_options(identity=IDENTITY, key=KEY_HEX):
    return ["-psk_identity", identity, "-psk", key]


def client_context(pki, cert="agent", ca=None):
    """A Python TLS client context that trusts the test CA and, unless
    `cert` is None, shows that certificate."""
    ctx = ssl.create_default_context(cafile=str(ca or pki.ca))
    ctx.check_hostname = False
    if cert is not None:
        ctx.load_cert_chain(pki.cert(cert), pki.key(cert))
    return ctx


def tls_query(port, ctx, request=b"agent.ping\n", timeout=10):
    """The agent's answer to `request` over TLS; raises on a failed handshake."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as sock:
            sock.sendall(request)
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
            return reply


def server_cert(port, ctx):
    """The certificate the agent shows, in DER."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as sock:
            return sock.getpeercert(binary_form=True)


@contextlib.contextmanager
def stunnel(folder, target_port, key_text=KEY_TEXT, identity=IDENTITY):
    """stunnel4 in front of 127.0.0.1:target_port, taking TLS 1.3 with the
    pre-shared key `key_text` (stunnel reads keys as text) on a free port of
    its own; yields that port."""
    folder = pathlib.Path(folder)
    folder.mkdir(exist_ok=True)
    secrets = folder / "psk.txt"
    secrets.write_text(f"{identity}:{key_text}\n")
    secrets.chmod(0o600)
    port = free_port()
    config = folder / "stunnel.conf"
    config.write_text(f"foreground = yes\npid =\ndebug = 5\noutput = {folder}/stunnel.log\n"
                      f"[active]\naccept = 127.0.0.1:{port}\nconnect = 127.0.0.1:{target_port}\n"
                      f"PSKsecrets = {secrets}\nsslVersionMin = TLSv1.3\n")
    proc = subprocess.Popen(["stunnel4", str(config)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: port_listening(port), 10), (folder / "stunnel.log").read_text()
        yield port
    finally:
        proc.terminate()
        proc.wait(10)


def server_context(pki, cert="server", trusted=None):
    """A Python TLS server context that shows `cert` and asks for a client
    certificate signed by the test CA (or by the CA file `trusted`)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.cert(cert), pki.key(cert))
    ctx.load_verify_locations(str(trusted or pki.ca))
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx
