"""The start as the shell sees it: the started command returns 0 only once
the agent answers, and a start that fails returns the daemon's status with
its message on standard error, leaving no process, pid file lock, semaphore
set or segment behind."""
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import AGENT
from daemon import alive, check_stopped, children as children_of, free_port, ipc_key_suffix, ipc_objects, \
    pid_file_locked, running_agent, semaphore_sets, shared_segments, start, stop, wait_until, write_config, Agent, frame, unframe


def settings_in(directory, **overrides):
    settings = {"ListenPort": free_port(), "Server": "127.0.0.1", "AllowRoot": 1,
                "PidFile": directory / "kavrel_zudora.pid", "LogFile": directory / "kavrel_zudora.log"}
    settings.update(overrides)
    return settings


def start_agent(config):
    return subprocess.run([str(AGENT), "-c", str(config)], capture_output=True, timeout=30)


def assert_nothing_left(proc, config, pid_file):
    """Every process named in the start's messages has gone, and no IPC
    object of `config` or lock of `pid_file` remains."""
    pids = {int(p) for p in re.findall(rb"^kavrel_zudora \[(\d+)\]", proc.stderr, re.M)}
    assert wait_until(lambda: not any(alive(p) for p in pids), 10), f"processes left: {pids}"
    # The check opens the file: only a regular one that is there.
    if pid_file.is_file() and not pid_file.is_symlink():
        assert not pid_file_locked(pid_file), "pid file still locked"
    suffix = ipc_key_suffix(config)
    assert ipc_objects("sem", suffix, pids) == [], "semaphore set left"
    assert ipc_objects("shm", suffix, pids) == [], "shared memory segment left"


def refused_start(tmp_path, status, message, **overrides):
    """Starts an agent that must fail; returns its standard error text."""
    config = tmp_path / "kavrel_zudora.conf"
    settings = settings_in(tmp_path, **overrides)
    write_config(config, settings)
    proc = start_agent(config)
    stderr = proc.stderr.decode(errors="replace")
    assert proc.returncode == status, stderr
    assert re.search(rf"^kavrel_zudora \[\d+\]: {re.escape(message)}", stderr, re.M), stderr
    assert_nothing_left(proc, config, settings["PidFile"])
    return stderr


# Refused while the configuration is loaded, before the daemon is forked: no
# pid file and no log are made.
@pytest.mark.parametrize("entries,message", [
    ({"UserParameter": ["u.a,echo 1", "u.a,echo 2"]}, 'ERROR: failed to add UserParameter "u.a": duplicate key'),
    ({"Alias": "no.colon"}, 'ERROR: Alias "no.colon" FAILED: not colon-separated'),
    ({"Alias": ["a:agent.ping", "a:agent.version"]}, 'ERROR: failed to add Alias "a": duplicate name'),
])
def test_bad_configuration_entry_fails_before_the_fork(tmp_path, entries, message):
    refused_start(tmp_path, 255, message, **entries)
    assert not (tmp_path / "kavrel_zudora.pid").exists()
    assert not (tmp_path / "kavrel_zudora.log").exists()


def test_port_in_use_fails_with_1(tmp_path):
    with socket.socket() as taken:
        port = free_port()
        taken.bind(("127.0.0.1", port))
        taken.listen()
        refused_start(tmp_path, 1, "ERROR: listener failed: ", ListenIP="127.0.0.1", ListenPort=port)
    assert "listener failed: " in (tmp_path / "kavrel_zudora.log").read_text()


def test_log_that_cannot_be_opened_fails_with_255(tmp_path):
    log = tmp_path / "missing" / "kavrel_zudora.log"
    refused_start(tmp_path, 255, f"cannot open [{log}]: [2] No such file or directory", LogFile=log)


def make_symlink(path, target):
    target.write_text("keep me")
    path.symlink_to(target)


@pytest.mark.parametrize("plant,why", [
    (lambda path, target: make_symlink(path, target), "it is a symbolic link"),
    (lambda path, target: os.mkfifo(path), "it is not a regular file"),
    (lambda path, target: path.mkdir(), "[21] Is a directory"),
])
def test_pid_file_that_is_not_a_regular_file_is_refused(tmp_path, plant, why):
    pid_file = tmp_path / "kavrel_zudora.pid"
    target = tmp_path / "precious"
    plant(pid_file, target)
    refused_start(tmp_path, 255, f"cannot open PID file [{pid_file}]: {why}")
    if target.exists():
        assert target.read_text() == "keep me"


def test_pid_file_in_a_missing_folder_cannot_be_created(tmp_path):
    pid_file = tmp_path / "missing" / "kavrel_zudora.pid"
    refused_start(tmp_path, 255, f"cannot create PID file [{pid_file}]: [2] No such file or directory",
                  PidFile=pid_file)


def started(agent, proc):
    """Records the pids of an agent whose start returned 0."""
    assert (proc.returncode, proc.stderr) == (0, b"")
    agent.pid = agent.read_pid()
    agent.workers = children_of(agent.pid)


def ping(agent):
    with socket.create_connection(("127.0.0.1", agent.port), timeout=10) as sock:
        sock.sendall(frame(b"agent.ping"))
        return unframe(b"".join(iter(lambda: sock.recv(4096), b"")))


def test_good_start_returns_once_the_agent_answers(tmp_path):
    settings = settings_in(tmp_path, StartAgents=1)
    agent = Agent(tmp_path, settings)
    write_config(agent.config_path, settings)
    try:
        started(agent, start_agent(agent.config_path))
        # No waiting: the listening socket and the workers exist already.
        assert ping(agent) == b"1"
    finally:
        stop(agent)
    check_stopped(agent)


def ps_args(pid):
    return subprocess.run(["ps", "-o", "args=", "-p", str(pid)], capture_output=True, text=True).stdout.rstrip("\n")


def test_titles_show_the_program_name_first(tmp_path):
    with running_agent(tmp_path, StartAgents=2) as agent:
        assert wait_until(lambda: "sleeping" in ps_args(agent.workers[0]), 5)
        titles = [ps_args(pid) for pid in [agent.pid] + agent.workers]
    assert titles == ["kavrel_zudora: main process", "kavrel_zudora: collector [sleeping for 1 seconds]"] + \
        ["kavrel_zudora: listener [waiting for connection]"] * 2


def test_title_is_cut_to_the_argument_area_and_a_relative_configuration_works(tmp_path):
    """With no environment after them, the three words "./k -c c" leave 8
    characters for the title. The daemon works from "/", yet the relative
    path still names its configuration, from which its IPC keys are made."""
    (tmp_path / "k").symlink_to(AGENT)
    settings = settings_in(tmp_path, StartAgents=1)
    agent = Agent(tmp_path, settings)
    agent.config_path = tmp_path / "c"
    write_config(agent.config_path, settings)
    try:
        started(agent, subprocess.run(["./k", "-c", "c"], cwd=tmp_path, env={}, capture_output=True, timeout=30))
        titles = {ps_args(pid) for pid in [agent.pid] + agent.workers}
        assert titles == {"k: main ", "k: colle", "k: liste"}
        assert ping(agent) == b"1"
    finally:
        stop(agent)
    check_stopped(agent)


def files_of_one_ipc_key(directory, limit=200_000):
    """Two new files in `directory` whose IPC keys are equal for every project
    letter: one file system gives one device, and their inode numbers agree
    in the low 16 bits. Of 65 537 files two always do; None when `limit`
    files (on a file system that numbers inodes otherwise) give no pair.
    The other files are removed."""
    made, seen, pair = [], {}, None
    for n in range(limit):
        path = directory / str(n)
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
        inode = os.fstat(fd).st_ino
        os.close(fd)
        made.append(path)
        if inode & 0xFFFF in seen:
            pair = (seen[inode & 0xFFFF], path)
            break
        seen[inode & 0xFFFF] = path
    for path in made:
        if pair is None or path not in pair:
            path.unlink()
    return pair


def sets_under(key):
    return {ident: operators for ident, set_key, operators in semaphore_sets() if set_key == key}


def test_agent_of_the_same_ipc_key_leaves_the_running_agents_semaphores(tmp_path):
    """Agents of two configuration files whose keys are one: the second start
    finds the first agent's semaphore set and segment under its keys, in use,
    and makes its own instead of taking them for a crashed run's leftovers.
    Both work, and each stop removes its own."""
    pool = tmp_path / "pool"
    pool.mkdir()
    pair = files_of_one_ipc_key(pool)
    if pair is None:
        pytest.skip("no two files of one IPC key among 200 000 on this file system")
    agents = []
    try:
        for name, config in zip(("first", "second"), pair):
            directory = tmp_path / name
            directory.mkdir()
            # Every request is logged, through the log's mutex.
            settings = settings_in(directory, StartAgents=1, DebugLevel=4)
            agent = Agent(directory, settings)
            config.rename(agent.config_path)  # the same inode under the agent's name
            agents.append(agent)
            start(agent, settings)
        first, second = agents
        suffix = ipc_key_suffix(first.config_path)
        assert ipc_key_suffix(second.config_path) == suffix
        key = (ord("z") << 24) | suffix
        kept = [ident for ident, operators in sets_under(key).items() if first.pid in operators]
        assert len(kept) == 1, sets_under(key)
        own = [ident for ident, _, operators in semaphore_sets() if second.pid in operators]
        assert len(own) == 1 and own != kept, own
        # The collector's segment: the first agent's stays under the key, the
        # second agent's is a private one.
        segments = {creator: key for _, key, creator, _ in shared_segments() if creator in (first.pid, second.pid)}
        assert segments == {first.pid: (ord("l") << 24) | suffix, second.pid: 0}, segments

        time.sleep(1.5)  # the first agent's collector takes its CPU mutex every second
        for agent in agents:
            assert agent.query("agent.ping") == "1", agent.log()
            assert agent.query("system.cpu.util[,idle]") != "KVR_NOTSUPPORTED", agent.log()
            assert alive(agent.pid) and all(alive(pid) for pid in agent.workers), agent.log()
            assert "Requested [system.cpu.util[,idle]]" in agent.log()
        assert first.pid in sets_under(key)[kept[0]]
    finally:
        for agent in agents:
            stop(agent)
    for agent in agents:
        check_stopped(agent)
