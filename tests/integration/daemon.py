"""Runs the real daemon for a test and checks that it leaves nothing behind.

Usage:

    from daemon import running_agent

    def test_ping(tmp_path):
        with running_agent(tmp_path, Timeout=3) as agent:
            assert agent.query("agent.ping") == "1"

running_agent(tmp_path, **settings) writes a configuration under tmp_path
with a free ListenPort, its own PidFile and LogFile, Server=127.0.0.1 and
AllowRoot=1 (settings given as keyword arguments override or add lines; a
list value gives one line per element, e.g. UserParameter=[...]), starts
kavrel_zudora -c on it (or `program=path`, e.g. a link to the binary under a
name of its own), waits until the port listens and yields an Agent:

    agent.query(key, framed=True, source=None, timeout=10, address="127.0.0.1") -> str
        one request; the answer's data ("" when the agent closed without one)
    agent.query_raw(payload, source=None, timeout=10, address="127.0.0.1") -> bytes
        sends raw bytes, returns every byte the agent sent back
    agent.port, agent.pid (main process), agent.workers (their pids at start),
    agent.log_path, agent.config_path, agent.log() -> str

On leaving, it sends SIGTERM to the main process (unless it is already gone)
and asserts that no process of the agent, no pid file or its lock, no
semaphore set and no shared memory segment of the agent remain.
"""
import contextlib
import ctypes
import fcntl
import os
import pathlib
import random
import signal
import socket
import struct
import subprocess
import time

from conftest import AGENT

HEADER = b"KVRD\x01"


def free_port():
    """A port that is free now, within ListenPort's range and below the
    system's ephemeral ports (so that no outgoing connection takes it). Free
    for both families: the agent listens on :: by default."""
    while True:
        port = random.randint(10000, 32000)
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
                return port
            except OSError:
                continue


def frame(data):
    return HEADER + struct.pack("<Q", len(data)) + data


def unframe(reply):
    if reply.startswith(HEADER) and len(reply) >= 13:
        (length,) = struct.unpack("<Q", reply[5:13])
        return reply[13:13 + length]
    return reply


def process_state(pid):
    """The state letter of `pid` ("Z" for a zombie), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z")


def children(pid):
    """Live processes whose parent is `pid`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(name))
    return sorted(found)


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def port_listening(port, pid="self"):
    """True when a TCP socket of either family listens on `port` in the
    network namespace of process `pid`."""
    want = f":{port:04X}"
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                if any(line.split()[1].endswith(want) and line.split()[3] == "0A" for line in f.readlines()[1:]):
                    return True
        except FileNotFoundError:  # no IPv6 in this kernel, or the process has gone
            continue
    return False


def ipc_key_suffix(path):
    """The device and inode bits that ftok puts in every IPC key of `path`."""
    st = os.stat(path)
    return ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


_libc = ctypes.CDLL(None, use_errno=True)
_GETPID = 11


def semaphore_sets():
    """(identifier, key, operators) of every semaphore set, `operators` being
    the process that made the last operation on each of its semaphores (0 for
    none)."""
    sets = []
    with open("/proc/sysvipc/sem") as f:
        header = f.readline().split()
        for line in f:
            row = dict(zip(header, line.split()))
            ident = int(row["semid"])
            operators = [_libc.semctl(ident, number, _GETPID) for number in range(int(row["nsems"]))]
            sets.append((ident, int(row["key"]) & 0xFFFFFFFF, operators))
    return sets


def ipc_objects(kind, suffix, creators=()):
    """Identifiers of semaphore sets (kind "sem") or shared memory segments
    ("shm") whose key belongs to the path with `suffix`, or that one of
    `creators` made (for a set: operated on last, as an agent does on every
    semaphore of the set it makes; an agent whose key another agent holds
    makes a set without a key). ftok keeps only part of the inode number, so
    the configuration file of an agent that runs beside the test's (another
    test's) may give the same key: a semaphore set or segment in use by a
    running process is not one the test's agent left, and does not count."""
    def of_path(key):
        return key != 0 and key & 0xFFFFFF == suffix

    if kind == "sem":
        return [ident for ident, key, operators in semaphore_sets()
                if not any(pid > 0 and alive(pid) for pid in operators)
                and (of_path(key) or any(pid in creators for pid in operators))]
    return [ident for ident, key, creator, attached in shared_segments()
            if attached == 0 and not alive(creator)
            and (of_path(key) or creator in creators)]


def shared_segments():
    """(identifier, key, creator, attached processes) of every shared memory
    segment."""
    segments = []
    with open("/proc/sysvipc/shm") as f:
        header = f.readline().split()
        for line in f:
            row = dict(zip(header, line.split()))
            segments.append((int(row["shmid"]), int(row["key"]) & 0xFFFFFFFF, int(row["cpid"]),
                             int(row["nattch"])))
    return segments


def pid_file_locked(path):
    try:
        with open(path, "a") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
    except FileNotFoundError:
        return False
    except OSError:
        return True


class Agent:
    def __init__(self, directory, settings):
        self.dir = directory
        self.port = settings["ListenPort"]
        self.config_path = directory / "kavrel_zudora.conf"
        self.log_path = pathlib.Path(settings["LogFile"])
        self.pid_path = pathlib.Path(settings["PidFile"])
        self.pid = None
        self.workers = []
        self.start_status = None

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def query_raw(self, payload, source=None, timeout=10.0, address="127.0.0.1"):
        with socket.create_connection((address, self.port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as sock:
            sock.sendall(payload)
            reply = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return reply
                reply += chunk

    def query(self, key, framed=True, source=None, timeout=10.0, address="127.0.0.1"):
        data = key.encode()
        payload = frame(data) if framed else data + b"\n"
        return unframe(self.query_raw(payload, source, timeout, address)).decode(errors="replace")

    def read_pid(self):
        try:
            text = self.pid_path.read_text()
            return int(text) if text.isdigit() else None
        except FileNotFoundError:
            return None


def write_config(path, settings):
    lines = []
    for name, value in settings.items():
        for v in value if isinstance(value, list) else [value]:
            lines.append(f"{name}={v}")
    path.write_text("\n".join(lines) + "\n")


def start(agent, settings, expect_listen=True, start_timeout=10, program=AGENT):
    write_config(agent.config_path, settings)
    proc = subprocess.run([str(program), "-c", str(agent.config_path)], capture_output=True, timeout=30)
    agent.start_status = proc.returncode
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    # A stale pid file may hold a dead process's id until the agent rewrites it.
    assert wait_until(lambda: agent.read_pid() is not None and alive(agent.read_pid()), start_timeout), agent.log()
    agent.pid = agent.read_pid()
    listeners = int(settings.get("StartAgents", 3))
    if expect_listen and listeners:
        assert wait_until(lambda: port_listening(agent.port, agent.pid), start_timeout), agent.log()
    expected_workers = 1 + listeners + len(str(settings.get("ServerActive", "")).split(",")) - \
        (0 if settings.get("ServerActive") else 1)
    wait_until(lambda: len(children(agent.pid)) >= expected_workers, start_timeout)
    agent.workers = children(agent.pid)


def started_agent(directory, settings, program=AGENT):
    """start() of a new Agent in `directory`; a start that fails half-way is
    stopped before the failure goes on."""
    agent = Agent(directory, settings)
    try:
        start(agent, settings, program=program)
    except BaseException:
        stop(agent)
        raise
    return agent


def check_stopped(agent, timeout=15):
    """Asserts that the agent has gone and left nothing behind."""
    pids = [agent.pid] + agent.workers
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout), \
        f"processes left: {[p for p in pids if alive(p)]}\n{agent.log()}"
    assert not agent.pid_path.exists(), "pid file left"
    assert not pid_file_locked(agent.pid_path), "pid file still locked"
    suffix = ipc_key_suffix(agent.config_path)
    assert ipc_objects("sem", suffix, pids) == [], "semaphore set left"
    assert ipc_objects("shm", suffix, pids) == [], "shared memory segment left"


@contextlib.contextmanager
def running_agent(tmp_path, owner=None, program=AGENT, **overrides):
    """Starts the daemon with the defaults above plus `overrides`; see the
    module text. `owner` (uid, gid) hands the agent's folder to that user, for
    an agent that switches to it."""
    directory = tmp_path / f"agent-{time.monotonic_ns()}"
    directory.mkdir()
    if owner is not None:
        os.chown(directory, *owner)
    for attempt in range(3):
        settings = {"ListenPort": free_port(), "Server": "127.0.0.1", "AllowRoot": 1, "Timeout": 3,
                    "PidFile": directory / "kavrel_zudora.pid", "LogFile": directory / "kavrel_zudora.log"}
        settings.update(overrides)
        agent = started_agent(directory, settings, program)
        if alive(agent.pid) or "listener failed" not in agent.log():
            break  # a port taken meanwhile by another test makes the agent exit 1: try another one
    try:
        yield agent
    finally:
        stop(agent)
        check_stopped(agent)


def stop(agent):
    """Sends SIGTERM to the agent's main process if it runs; a start that
    failed half-way still has its pid in the pid file."""
    pid = agent.pid or agent.read_pid()
    if pid is not None and alive(pid):
        os.kill(pid, signal.SIGTERM)
