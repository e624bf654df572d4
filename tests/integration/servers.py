"""Real servers from Debian packages, and small stand-ins, for the web and
service check tests. Every server gets a private configuration in its own
folder, listens only on a loopback address and a free port, and is stopped
by its pid.

Real servers run in a private mount namespace (`unshare -m`) with a
resolv.conf of their own over /etc/resolv.conf, so that a name lookup of
theirs (telnetd and leafnode look up names) never leaves this machine; files
that a server reads from a fixed path (leafnode's configuration and spool)
are bind-mounted there the same way.

    with nginx(folder, docroot_files) as web: web.port, web.address, web.log()
    with sshd(folder) as ssh: ...
    with vsftpd(folder), dovecot(folder) (pop_port, imap_port attributes),
    smtpd(folder), telnetd(folder), leafnode(folder)

    with StandIn(handler) as s: s.port; handler(conn, record) runs per
        connection in a thread, record is a list it may append to
    with UdpStandIn(handler) as s: handler(datagram) -> reply bytes or None

    closed_port(), recv_for(conn, seconds): helpers of the stand-ins

    ask(agent, key) -> (answer, seconds): one passive request to the daemon,
        asserting that it still has all of its processes afterwards
"""
import contextlib
import grp
import os
import pathlib
import pwd
import shlex
import signal
import socket
import subprocess
import threading
import time

from daemon import children, free_port, wait_until

ADDRESS = "127.0.0.1"
HERE = pathlib.Path(__file__).resolve().parent


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def host_port(address, port):
    """address:port as servers' configurations write it ([::1]:port for IPv6)."""
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def listening(address, port):
    """True when a TCP socket listens on address:port (or on all addresses)."""
    table = "tcp6" if ":" in address else "tcp"
    want = {f"{_hex_address(address)}:{port:04X}", f"{_hex_address(ANY[table])}:{port:04X}"}
    with open(f"/proc/net/{table}") as f:
        return any(fields[1] in want and fields[3] == "0A"
                   for fields in (line.split() for line in f.readlines()[1:]))


ANY = {"tcp": "0.0.0.0", "tcp6": "::"}


def _hex_address(address):
    """The address as /proc/net/tcp{,6} shows it: 32-bit words in host order."""
    packed = socket.inet_pton(family(address), address)
    return "".join(packed[i:i + 4][::-1].hex().upper() for i in range(0, len(packed), 4))


class Server:
    """One real server process, with the folder holding its files."""

    def __init__(self, name, folder, address, port, proc, log_path):
        self.name, self.folder, self.address, self.port = name, folder, address, port
        self.proc, self.log_path = proc, log_path

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def _namespace_command(folder, argv, binds):
    """`argv` in a private mount namespace, with a loopback resolv.conf and
    the (source, target) bind mounts of `binds`. unshare and sh exec, so the
    server keeps the pid of the process started here."""
    resolv = folder / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    mounts = [(resolv, "/etc/resolv.conf")] + list(binds)
    script = " && ".join(f"mount --bind {shlex.quote(str(s))} {shlex.quote(str(t))}" for s, t in mounts)
    return ["unshare", "-m", "sh", "-c", script + ' && exec "$@"', "sh"] + [str(a) for a in argv]


@contextlib.contextmanager
def running(name, folder, argv, port, log_path, address=ADDRESS, binds=(), ports=None):
    """Starts `argv`, waits until every port of `ports` (default: `port`)
    listens on `address`, yields the Server and stops it on leaving."""
    folder.mkdir(parents=True, exist_ok=True)
    out = open(folder / f"{name}.out", "wb")
    proc = subprocess.Popen(_namespace_command(folder, argv, binds), stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    server = Server(name, folder, address, port, proc, log_path)
    try:
        ok = wait_until(lambda: proc.poll() is not None or
                        all(listening(address, p) for p in (ports or [port])), 15)
        assert ok and proc.poll() is None, \
            f"{name} did not start:\n{(folder / f'{name}.out').read_text(errors='replace')}\n{server.log()}"
        yield server
    finally:
        server.stop()
        out.close()


def banner(address, port, send=b"", timeout=5):
    """What a plain client reads first from address:port, after sending `send`."""
    with socket.create_connection((address, port), timeout=timeout) as s:
        if send:
            s.sendall(send)
        return s.recv(4096)


@contextlib.contextmanager
def nginx(folder, files, address=ADDRESS, extra_listen=()):
    """nginx serving `files` ({name: bytes}) from a folder of its own; its
    access log lines are "<client> <host header> <request line>"."""
    port = free_port()
    root = folder / "www"
    root.mkdir(parents=True)
    for name, data in files.items():
        (root / name).write_bytes(data)
    log = folder / "access.log"
    listens = "".join(f"    listen {host_port(a, p)};\n" for a, p in [(address, port), *extra_listen])
    temps = "".join(f"  {kind}_temp_path {folder / kind};\n"
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = folder / "nginx.conf"
    conf.write_text(f"""daemon off;
master_process off;
user root;
pid {folder / 'nginx.pid'};
error_log {folder / 'error.log'};
events {{ worker_connections 256; }}
http {{
  log_format probe '$remote_addr $http_host "$request"';
  access_log {log} probe;
{temps}  server {{
{listens}    root {root};
  }}
}}
""")
    with running("nginx", folder, ["/usr/sbin/nginx", "-c", conf, "-p", folder], port, log, address) as server:
        assert banner(address, port, b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 ")
        yield server


@contextlib.contextmanager
def sshd(folder, address=ADDRESS):
    """OpenSSH's server with a host key of its own; its log (DEBUG1) names
    the client's protocol and software versions."""
    folder.mkdir(parents=True)
    port = free_port()
    key = folder / "host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    conf = folder / "sshd_config"
    conf.write_text(f"ListenAddress {host_port(address, port)}\nHostKey {key}\nPidFile none\nUsePAM no\n"
                    "LogLevel DEBUG1\nUseDNS no\n")
    # The privilege separation folder that the system's unit would create.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    log = folder / "sshd.log"
    with running("sshd", folder, ["/usr/sbin/sshd", "-D", "-f", conf, "-E", log], port, log, address) as server:
        assert banner(address, port).startswith(b"SSH-2.0-")
        yield server


@contextlib.contextmanager
def vsftpd(folder, address=ADDRESS):
    folder.mkdir(parents=True)
    port = free_port()
    empty = folder / "empty"
    empty.mkdir(mode=0o755)
    log = folder / "vsftpd.log"
    conf = folder / "vsftpd.conf"
    # No sandboxing: it needs kernel features that a container may lack.
    # vsftpd listens on one family, named by the setting's pair.
    listen = f"listen=NO\nlisten_ipv6=YES\nlisten_address6={address}" if ":" in address else \
        f"listen=YES\nlisten_address={address}"
    conf.write_text(f"""{listen}
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={empty}
no_anon_password=YES
local_enable=NO
run_as_launching_user=YES
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dual_log_enable=YES
log_ftp_protocol=YES
vsftpd_log_file={log}
ftpd_banner=kavrel test ftp
""")
    with running("vsftpd", folder, ["/usr/sbin/vsftpd", conf], port, log, address) as server:
        assert banner(address, port).startswith(b"220 ")
        yield server


@contextlib.contextmanager
def dovecot(folder, address=ADDRESS):
    """Dovecot's POP3 and IMAP servers; the Server's port is the POP3 one,
    `imap_port` the other."""
    folder.mkdir(parents=True)
    pop_port, imap_port = free_port(), free_port()
    log = folder / "dovecot.log"
    conf = folder / "dovecot.conf"
    conf.write_text(f"""protocols = pop3 imap
listen = {address}
base_dir = {folder / 'run'}
state_dir = {folder / 'state'}
log_path = {log}
ssl = no
passdb {{
  driver = static
  args = nopassword=y
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={folder / 'home'}
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {pop_port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = {imap_port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""")
    with running("dovecot", folder, ["/usr/sbin/dovecot", "-F", "-c", conf], pop_port, log, address,
                 ports=[pop_port, imap_port]) as server:
        server.imap_port = imap_port
        assert banner(address, pop_port).startswith(b"+OK")
        assert banner(address, imap_port).startswith(b"* OK")
        yield server


@contextlib.contextmanager
def smtpd(folder, address=ADDRESS):
    folder.mkdir(parents=True)
    port = free_port()
    log = folder / "smtpd.out"
    argv = ["/usr/bin/python3", HERE / "smtpd.py", address, port]
    with running("smtpd", folder, argv, port, log, address) as server:
        assert banner(address, port).startswith(b"220 ")
        yield server


@contextlib.contextmanager
def inetd(name, folder, argv, address=ADDRESS, binds=()):
    """`argv` run for each connection by the tests' inetd."""
    folder.mkdir(parents=True, exist_ok=True)
    port = free_port()
    with running(name, folder, ["/usr/bin/python3", HERE / "inetd.py", address, port, *argv], port,
                 folder / f"{name}.out", address, binds) as server:
        yield server


@contextlib.contextmanager
def telnetd(folder, address=ADDRESS):
    with inetd("telnetd", folder, ["/usr/sbin/telnetd", "-h"], address) as server:
        assert b"\xff" in banner(address, server.port)  # option negotiation first
        yield server


@contextlib.contextmanager
def leafnode(folder, address=ADDRESS):
    """leafnode reads its configuration and spool from fixed paths: private
    ones are mounted there. It wants a unique host name of its own."""
    folder.mkdir(parents=True)
    news = pwd.getpwnam("news").pw_uid, grp.getgrnam("news").gr_gid
    conf = folder / "config"
    conf.write_text("expire = 20\nserver = 127.0.0.1\nhostname = nntp.kavrel.lan\n")
    os.chown(conf, 0, news[1])
    conf.chmod(0o640)
    spool = folder / "spool"
    for sub in ("", "leaf.node", "message.id", "interesting.groups", "out.going", "temp.files",
                "failed.postings"):
        (spool / sub).mkdir(exist_ok=True)
        os.chown(spool / sub, *news)
    binds = [(conf, "/etc/news/leafnode/config"), (spool, "/var/spool/news")]
    with inetd("leafnode", folder, ["/usr/sbin/leafnode"], address, binds) as server:
        assert banner(address, server.port).startswith(b"200 ")
        yield server


class StandIn:
    """A TCP server of the tests on 127.0.0.1 that runs `handler(conn,
    record)` in a thread for each connection and closes the connection when
    the handler returns; `record` collects what the handler appends."""

    def __init__(self, handler, address=ADDRESS):
        self.handler, self.address = handler, address
        self.record = []
        self.sock = socket.socket(family(address))
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = []

    def __enter__(self):
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.sock.close()
        self.acceptor.join(5)
        for t in self.threads:
            t.join(10)

    def _accept(self):
        self.sock.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        with conn:
            try:
                self.handler(conn, self.record)
            except OSError:
                pass


class UdpStandIn:
    """A UDP server of the tests on 127.0.0.1: `handler(datagram)` returns
    the reply to send, or None for none. `requests` keeps every datagram."""

    def __init__(self, handler, address=ADDRESS):
        self.handler = handler
        self.requests = []
        self.sock = socket.socket(family(address), socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.requests.append(data)
            reply = self.handler(data)
            if reply is not None:
                self.sock.sendto(reply, peer)


def closed_port():
    """A loopback port on which nothing listens now."""
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def recv_for(conn, seconds):
    """Everything the peer sends within `seconds` (less if it closes)."""
    conn.settimeout(0.1)
    data, deadline = b"", time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


def ask(agent, key):
    """The daemon's answer to `key` and the seconds it took; every worker
    must still be there afterwards (a crash in a check ends its listener)."""
    start = time.monotonic()
    answer = agent.query(key, timeout=30)
    seconds = time.monotonic() - start
    assert children(agent.pid) == agent.workers, f"{key} cost the daemon a process\n{agent.log()}"
    return answer, seconds
