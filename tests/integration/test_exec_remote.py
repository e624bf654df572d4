"""system.run over the network: switched on and off, time-outs that stop the
whole process group, and detached commands; the signal state every command
starts with, in the daemon and in the test mode."""
import os
import re
import signal
import time

import pytest

from conftest import run_agent
from daemon import alive, running_agent, wait_until


def group_alive(pgid):
    """Whether any live process is left in process group `pgid`."""
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                return True
    return False


def test_system_run_disabled_by_default(tmp_path):
    with running_agent(tmp_path) as agent:
        assert agent.query("system.run[echo test]") == "KVR_NOTSUPPORTED"


def test_system_run_enabled(tmp_path):
    pgid_file = tmp_path / "pgid"
    pid_file = tmp_path / "nowait.pid"
    with running_agent(tmp_path, EnableRemoteCommands=1, LogRemoteCommands=1, Timeout=2) as agent:
        assert agent.query("system.run[echo test]") == "test"
        assert "Executing command 'echo test'" in agent.log()

        start = time.monotonic()
        key = f"system.run[echo $$ > {pgid_file}; sleep 30 & sleep 30]"
        assert agent.query(key) == "KVR_NOTSUPPORTED"
        assert 1.5 < time.monotonic() - start < 5
        pgid = int(pgid_file.read_text())
        assert wait_until(lambda: not group_alive(pgid), 5), "the command's process group survived"

        start = time.monotonic()
        assert agent.query(f"system.run[echo $$ > {pid_file}; exec sleep 30,nowait]") == "1"
        assert time.monotonic() - start < 1
        assert wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 5)
        detached = int(pid_file.read_text())
        try:
            assert alive(detached)
            # Detached: not a child of any agent process.
            with open(f"/proc/{detached}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            assert parent not in [agent.pid] + agent.workers
        finally:
            os.kill(detached, signal.SIGKILL)


def test_timed_out_command_that_stopped_itself_is_ended(tmp_path):
    pgid_file = tmp_path / "pgid"
    with running_agent(tmp_path, EnableRemoteCommands=1, Timeout=1, StartAgents=1) as agent:
        start = time.monotonic()
        assert agent.query(f"system.run[echo $$ > {pgid_file}; kill -STOP $$]") == "KVR_NOTSUPPORTED"
        assert time.monotonic() - start < 5
        assert wait_until(lambda: not group_alive(int(pgid_file.read_text())), 5), "the stopped command survived"
        # The only listener is free again.
        assert agent.query("agent.ping", timeout=5) == "1"


CLEAN_SIGNALS = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000"
# Commands that show whether SIGPIPE is at its default action and nothing
# is blocked or ignored, with what each answers when it is.
SIGNAL_COMMANDS = {
    "sig.state": ("grep -E '^Sig(Blk|Ign)' /proc/self/status", CLEAN_SIGNALS),
    "pipe.endless": ("while :; do echo y; done | head -n 1", "y"),
    "pipe.status": ("{ { yes; echo $? >&3; } | head -n 0; } 3>&1", "141"),
}
USER_PARAMETERS = [f"{key},{command}" for key, (command, _) in SIGNAL_COMMANDS.items()]


def foreground_answer(config, key):
    out = run_agent("-t", key, config=config, timeout=30)
    m = re.search(rb"\[t\|(.*)\]$", out.stdout, re.S)
    assert m, out.stdout
    return m.group(1).decode()


@pytest.mark.parametrize("key", SIGNAL_COMMANDS)
def test_commands_start_with_default_signals_in_the_test_mode(tmp_path, key):
    config = tmp_path / "kavrel_zudora.conf"
    config.write_text("Timeout=5\n" + "".join(f"UserParameter={p}\n" for p in USER_PARAMETERS))
    start = time.monotonic()
    assert foreground_answer(config, key) == SIGNAL_COMMANDS[key][1]
    assert time.monotonic() - start < 4


def test_commands_start_with_default_signals_in_the_daemon(tmp_path):
    detached = tmp_path / "detached"
    with running_agent(tmp_path, EnableRemoteCommands=1, Timeout=5, UserParameter=USER_PARAMETERS) as agent:
        for key, (command, answer) in SIGNAL_COMMANDS.items():
            start = time.monotonic()
            assert agent.query(key) == answer, key
            assert agent.query(f"system.run[{command}]") == answer, key
            assert time.monotonic() - start < 4, key
        command = SIGNAL_COMMANDS["sig.state"][0]
        assert agent.query(f"system.run[{command} > {detached},nowait]") == "1"
        assert wait_until(lambda: detached.exists() and detached.read_text().count("\n") == 2, 5)
        assert detached.read_text().rstrip("\n") == CLEAN_SIGNALS
