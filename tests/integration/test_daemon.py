"""Daemon life cycle: workers, stopping by signal or by a dying worker, the
pid file lock and the user switch."""
import os
import pathlib
import pwd
import re
import signal
import subprocess
import shutil
import sys
import tempfile

import pytest

from conftest import AGENT
from daemon import Agent, alive, check_stopped, children, free_port, port_listening, running_agent, stop, \
    wait_until, write_config

SUBREAPER = pathlib.Path(__file__).with_name("subreaper.py")


def title(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().replace(b"\0", b" ").decode(errors="replace")


def listeners(agent):
    return [p for p in agent.workers if "listener" in title(p)]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_signal_stops_the_agent(tmp_path, sig):
    with running_agent(tmp_path) as agent:
        assert agent.query("agent.ping") == "1"
        os.kill(agent.pid, sig)
        assert wait_until(lambda: "Kavrel Agent stopped." in agent.log(), 10), agent.log()
    log = agent.log()
    assert f"Got signal [signal:{int(sig)}({sig.name})" in log
    assert "agent #0 started [collector]" in log


def test_second_signal_during_the_pause_has_no_effect(tmp_path):
    with running_agent(tmp_path) as agent:
        os.kill(agent.pid, signal.SIGTERM)
        assert wait_until(lambda: "kvr_on_exit() called" in agent.log() or not alive(agent.workers[0]), 5)
        os.kill(agent.pid, signal.SIGTERM)
        assert wait_until(lambda: not alive(agent.pid), 10)
    assert agent.log().count("Kavrel Agent stopped.") == 1


def test_killed_listener_stops_the_whole_agent(tmp_path):
    with running_agent(tmp_path, StartAgents=2) as agent:
        victim = listeners(agent)[0]
        os.kill(victim, signal.SIGTERM)
        assert wait_until(lambda: not alive(agent.pid), 10), agent.log()
    log = agent.log()
    exiting = log.index(f"{victim:6d}:")
    died = log.index(f"One child process died (PID:{victim},exitcode/signal:255). Exiting ...")
    stopped = log.index("Kavrel Agent stopped.")
    assert exiting < died < stopped


@pytest.mark.parametrize("victim,sig,status", [
    ("main", signal.SIGTERM, 0),
    ("main", signal.SIGINT, 0),
    ("main", signal.SIGQUIT, 0),
    ("listener", signal.SIGTERM, 1),
    ("collector", signal.SIGKILL, 1),
])
def test_exit_status_tells_a_worker_death_from_a_stop(tmp_path, victim, sig, status):
    """A supervisor restarts on failure only: a worker's death is one."""
    settings = {"ListenPort": free_port(), "Server": "127.0.0.1", "AllowRoot": 1, "StartAgents": 1,
                "PidFile": tmp_path / "kavrel_zudora.pid", "LogFile": tmp_path / "kavrel_zudora.log"}
    agent = Agent(tmp_path, settings)
    write_config(agent.config_path, settings)
    reaper = subprocess.Popen([sys.executable, str(SUBREAPER), str(AGENT), "-c", str(agent.config_path)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: agent.read_pid() is not None and port_listening(agent.port), 10), agent.log()
        agent.pid = agent.read_pid()
        assert wait_until(lambda: len(children(agent.pid)) == 2, 10)
        agent.workers = children(agent.pid)
        target = {"main": agent.pid, "collector": agent.workers[0], "listener": agent.workers[1]}[victim]
        os.kill(target, sig)
        reaped, _ = reaper.communicate(timeout=20)
    finally:
        stop(agent)
        if reaper.poll() is None:
            reaper.kill()
    statuses = dict(map(int, line.split()) for line in reaped.splitlines())
    assert statuses[agent.pid] == status, agent.log()
    assert agent.log().index("Kavrel Agent stopped.") > 0
    check_stopped(agent)


def test_workers_in_start_order(tmp_path):
    with running_agent(tmp_path, StartAgents=3, ServerActive="127.0.0.1:10051,127.0.0.2") as agent:
        assert len(agent.workers) == 6
        log = agent.log()
        for n in (1, 2, 3):
            assert f"agent #{n} started [listener]" in log
        for n in (4, 5):
            assert f"agent #{n} started [active checks]" in log


def test_no_listener_without_start_agents(tmp_path):
    with running_agent(tmp_path, StartAgents=0, Server="", ServerActive="127.0.0.1") as agent:
        assert len(agent.workers) == 2
        assert listeners(agent) == []
        with pytest.raises(OSError):
            agent.query("agent.ping", timeout=2)


def test_pid_file_lock_refuses_a_second_agent(tmp_path):
    with running_agent(tmp_path) as agent:
        other = tmp_path / "second"
        other.mkdir()
        config = other / "kavrel_zudora.conf"
        write_config(config, {"ListenPort": free_port(), "Server": "127.0.0.1", "AllowRoot": 1,
                              "PidFile": agent.pid_path, "LogFile": other / "kavrel_zudora.log"})
        proc = subprocess.run([str(AGENT), "-c", str(config)], capture_output=True, timeout=30)
        message = f"Is this process already running? Could not lock PID file [{agent.pid_path}]: "
        assert proc.returncode == 255
        assert message in proc.stderr.decode()
        # The refused daemon, named in its message, has gone.
        refused = int(re.search(r"^kavrel_zudora \[(\d+)\]: Is this", proc.stderr.decode(), re.M).group(1))
        assert wait_until(lambda: not alive(refused), 10)
        assert message in (other / "kavrel_zudora.log").read_text()
        assert alive(agent.pid)
        assert agent.pid_path.read_text() == str(agent.pid)
        assert agent.query("agent.ping") == "1"


def test_stale_pid_file_is_overwritten(tmp_path):
    with running_agent(tmp_path, PidFile=tmp_path / "stale.pid") as agent:
        pass
    (tmp_path / "stale.pid").write_text("999999999")
    with running_agent(tmp_path, PidFile=tmp_path / "stale.pid") as agent:
        assert (tmp_path / "stale.pid").read_text() == str(agent.pid)


def has_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


@pytest.mark.skipif(os.getuid() != 0, reason="needs root")
def test_root_without_kavrel_user_refuses(tmp_path):
    if has_user("kavrel"):
        pytest.skip("the user kavrel exists")
    config = tmp_path / "kavrel_zudora.conf"
    write_config(config, {"ListenPort": free_port(), "Server": "127.0.0.1", "PidFile": tmp_path / "a.pid"})
    proc = subprocess.run([str(AGENT), "-c", str(config)], capture_output=True, timeout=30)
    assert proc.returncode == 255
    lines = proc.stderr.decode().splitlines()
    assert lines[0].endswith("]: user kavrel does not exist")
    assert lines[1].endswith("]: cannot run as root!")


@pytest.mark.skipif(os.getuid() != 0, reason="needs root")
def test_root_switches_to_kavrel(tmp_path):
    if not has_user("kavrel"):
        if shutil.which("useradd") is None or subprocess.run(
                ["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "kavrel"]).returncode:
            pytest.skip("the user kavrel cannot be created")
    # The user must reach its pid file and log: a folder of its own outside tmp_path.
    directory = tempfile.mkdtemp(prefix="kvr-user-")
    try:
        os.chmod(directory, 0o755)
        user = pwd.getpwnam("kavrel")
        os.chown(directory, user.pw_uid, user.pw_gid)
        with running_agent(pathlib.Path(directory), owner=(user.pw_uid, user.pw_gid), AllowRoot=0) as agent:
            for pid in [agent.pid] + agent.workers:
                with open(f"/proc/{pid}/status") as f:
                    uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
                assert set(uids) == {str(user.pw_uid)}
            assert agent.query("agent.ping") == "1"
    finally:
        shutil.rmtree(directory, ignore_errors=True)
