"""The daemon under hostile or unlucky conditions: control characters in
user-parameter arguments, commands that ignore SIGTERM, patterns that would
take regcomp seconds and gigabytes, a main process killed with SIGKILL, a stop
during a command, reads that block, a log file that cannot be written, peers
outside Server and forged log lines."""
import os
import shutil
import signal
import socket
import threading
import time

import pytest

from daemon import (alive, check_stopped, ipc_key_suffix, ipc_objects, running_agent, start, stop,
                    wait_until, Agent, free_port)
from active_helpers import active_agent
from active_server import ActiveServer, check
from proc_helpers import sleepers
from test_exec_remote import group_alive

CONTROL_CHARS = [chr(c) for c in range(1, 0x20)] + ["\x7f"]


def test_control_characters_never_reach_the_shell(tmp_path):
    marker = tmp_path / "pwned"
    with running_agent(tmp_path, UserParameter="up.echo[*],echo $1") as agent:
        assert agent.query("up.echo[a]") == "a"
        for c in CONTROL_CHARS:
            for framed in (True, False):
                answer = agent.query(f"up.echo[a{c}touch {marker}]", framed=framed)
                assert not marker.exists(), f"character {ord(c):#x} framed={framed} ran a second command"
                assert answer in ("KVR_NOTSUPPORTED", ""), (ord(c), framed, answer)


@pytest.mark.parametrize("command", [
    "trap '' TERM; sleep 1003",
    # A handler that itself runs a long command.
    "trap 'sleep 1004' TERM; sleep 1003",
], ids=["ignores-term", "stuck-in-handler"])
def test_command_ignoring_sigterm_is_killed_after_a_grace(tmp_path, command):
    pgid_file = tmp_path / "pgid"
    with running_agent(tmp_path, Timeout=1, StartAgents=1,
                       UserParameter=f"up.noterm,echo $$ > {pgid_file}; {command}") as agent:
        start_time = time.monotonic()
        assert agent.query("up.noterm", timeout=8) == "KVR_NOTSUPPORTED"
        held = time.monotonic() - start_time
        assert held < 4, f"listener held {held:.1f} s"
        pgid = int(pgid_file.read_text())
        assert not group_alive(pgid), "the command's group outlived its time-out"
        # The only listener is free again.
        assert agent.query("agent.ping", timeout=3) == "1"


@pytest.mark.parametrize("key", [
    'vfs.file.regexp[{file},"x{{1,32767}}"]',
    'vfs.file.regexp[{file},"(a|b){{1,20000}}"]',
    'vfs.file.regmatch[{file},"((ab){{100}}){{1000}}"]',
    'vfs.file.regmatch[{file},"(x{{0,255}}){{0,255}}"]',
    'proc.num[,,,"x{{1,32767}}"]',
    # Anchors on the empty paths: glibc copies their closures per anchor.
    'vfs.file.regexp[{file},"(\\b){{0,50}}"]',
    'vfs.file.regmatch[{file},"^(x{{0,255}}){{0,30}}$"]',
])
def test_pattern_over_the_cost_budget_answers_at_once(tmp_path, key):
    data = tmp_path / "data"
    data.write_text("x\n" * 10)
    with running_agent(tmp_path, StartAgents=1) as agent:
        start_time = time.monotonic()
        answer = agent.query(key.format(file=data), timeout=5)
        assert time.monotonic() - start_time < 2
        # Each key gives its answer for a pattern that does not compile.
        assert answer in ("EOF", "0"), answer
        # A pattern within the budget still compiles and matches.
        assert agent.query(f'vfs.file.regexp[{data},"x{{1,200}}"]') == "x"
        assert agent.query(f'vfs.file.regmatch[{data},"(x{{1}}){{10}}|x"]') == "1"


def test_patterns_that_compile_cheaply_are_accepted(tmp_path):
    data = tmp_path / "passwd"
    data.write_text("daemon:x:1:1::/:/bin/false\nroot:x:0:0:root:/root:/bin/bash\n")
    with sleepers(1) as (token, procs), running_agent(tmp_path, StartAgents=1) as agent:
        # Repetitions side by side add up to a few MB for glibc.
        key = f'vfs.file.regexp[{data},"a{{0,255}}b{{0,255}}c{{0,255}}d{{0,255}}root"]'
        assert agent.query(key) == "root:x:0:0:root:/root:/bin/bash"
        assert agent.query(f'proc.num[sleep,,,"{"a+" * 1001}|{token}"]') == "1"


def test_logrt_file_name_pattern_goes_through_the_budget(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "xx.log").write_text("from xx\n")
    costly, cheap = f'logrt["{logs}/x{{1,32767}}"]', f'logrt["{logs}/x{{1,255}}[.]log"]'
    with ActiveServer(checks=[check(costly), check(cheap)]) as server, \
            active_agent(tmp_path, server, BufferSend=1) as agent:
        assert server.wait(lambda s: s.lines(costly) and s.lines(cheap), 15), agent.log()
        assert server.lines(costly) == ["KVR_NOTSUPPORTED"]
        assert server.lines(cheap) == ["from xx"]


def test_process_walk_stops_at_timeout(tmp_path):
    # A pattern within the cost budget whose back-references make every
    # match attempt on these command lines take a fraction of a second.
    program = tmp_path / ("a" * 40)
    program.symlink_to(shutil.which("sleep"))
    pattern = "(a*)*(a*)*\\1\\2b"
    with sleepers(12, str(program)), running_agent(tmp_path, Timeout=2, StartAgents=1) as agent:
        for key in (f'proc.num[,,,"{pattern}"]', f'proc.mem[,,,"{pattern}"]'):
            start_time = time.monotonic()
            assert agent.query(key, timeout=30) == "KVR_NOTSUPPORTED"
            held = time.monotonic() - start_time
            assert held < 4, f"{key} held the listener {held:.1f} s"


def test_workers_end_with_a_killed_main_process_and_the_next_start_works(tmp_path):
    directory = tmp_path / "agent"
    directory.mkdir()
    settings = {"ListenPort": free_port(), "Server": "127.0.0.1", "AllowRoot": 1, "Timeout": 3,
                "PidFile": directory / "kavrel_zudora.pid", "LogFile": directory / "kavrel_zudora.log"}
    first = Agent(directory, settings)
    try:
        start(first, settings)
        os.kill(first.pid, signal.SIGKILL)
        gone_by = time.monotonic() + 2
        assert wait_until(lambda: not any(alive(p) for p in first.workers), 2), "workers outlived the main process"
        assert time.monotonic() <= gone_by + 0.5
    finally:
        for pid in first.workers:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
    # The killed main process left the pid file and its IPC objects; a new
    # start replaces them and the normal stop removes everything.
    second = Agent(directory, settings)
    try:
        start(second, settings)
        assert second.query("agent.ping") == "1"
    finally:
        stop(second)
    check_stopped(second)
    suffix = ipc_key_suffix(second.config_path)
    assert ipc_objects("sem", suffix) == [] and ipc_objects("shm", suffix, [first.pid]) == []


def test_stop_during_a_command_ends_its_group(tmp_path):
    pgid_file = tmp_path / "pgid"
    answers = []
    with running_agent(tmp_path, Timeout=30, StartAgents=1,
                       UserParameter=f"rb.long,echo $$ > {pgid_file}; sleep 60") as agent:
        client = threading.Thread(target=lambda: answers.append(agent.query("rb.long", timeout=20)))
        client.start()
        try:
            assert wait_until(lambda: pgid_file.exists() and pgid_file.read_text().strip(), 5)
            pgid = int(pgid_file.read_text())
            os.kill(agent.pid, signal.SIGTERM)
            assert wait_until(lambda: not group_alive(pgid), 5), "the command outlived the agent"
        finally:
            client.join(25)


# The items that read by line or whole refuse a FIFO at once (it cannot be
# read at an offset); the digests read it as a stream.
@pytest.mark.parametrize("key", ["vfs.file.md5sum[{f}]", "vfs.file.cksum[{f}]"])
def test_read_of_a_silent_fifo_ends_at_timeout(tmp_path, key):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Read and write end open here: the agent's reads see a writer that says nothing.
    writer = os.open(fifo, os.O_RDWR)
    try:
        with running_agent(tmp_path, Timeout=1, StartAgents=1) as agent:
            start_time = time.monotonic()
            agent.query(key.format(f=fifo), timeout=8)
            held = time.monotonic() - start_time
            assert held < 3, f"listener held {held:.1f} s"
            assert agent.query("agent.ping", timeout=3) == "1"
    finally:
        os.close(writer)


def stderr_text(pid):
    """What has been written to the standard error of process `pid` (the log
    file it had when the agent started, even if that was removed since)."""
    with open(f"/proc/{pid}/fd/2", errors="replace") as f:
        return f.read()


def test_log_file_replaced_by_a_directory_keeps_the_agent_running(tmp_path):
    with running_agent(tmp_path, DebugLevel=4, StartAgents=1) as agent:
        # Larger than a directory: every process then sees its log shrink
        # and points its standard error at whatever now has the name.
        with open(agent.log_path, "a") as f:
            f.write("filler\n" * 4096)
        assert agent.query("agent.ping") == "1"
        worker = agent.workers[-1]
        agent.log_path.unlink()
        agent.log_path.mkdir()
        try:
            for _ in range(5):
                assert agent.query("agent.ping") == "1"
            assert alive(agent.pid) and all(alive(p) for p in agent.workers)
            notices = [line for line in stderr_text(worker).splitlines() if "cannot write to log file" in line]
            pids = [line.split("[", 1)[1].split("]", 1)[0] for line in notices]
            assert notices and len(pids) == len(set(pids)), notices
        finally:
            agent.log_path.rmdir()
        # A file that can be written again takes the next messages.
        assert agent.query("agent.ping") == "1"
        assert wait_until(lambda: "Requested [agent.ping]" in agent.log(), 3)


def test_rejected_peer_does_not_hold_the_listener(tmp_path):
    with running_agent(tmp_path, StartAgents=1, DebugLevel=4) as agent:
        rejected = []
        for _ in range(10):
            with socket.create_connection(("127.0.0.1", agent.port), timeout=5,
                                          source_address=("127.0.0.2", 0)) as s:
                s.sendall(b"agent.ping\n")
                rejected.append(s)
        start_time = time.monotonic()
        assert agent.query("agent.ping", timeout=15) == "1"
        held = time.monotonic() - start_time
        assert held < 1, f"10 rejected peers held the listener {held:.1f} s"
        assert wait_until(lambda: agent.log().count("Connection from [127.0.0.2] rejected") == 10, 3), agent.log()


def test_control_characters_in_a_key_are_escaped_in_the_log(tmp_path):
    forged = "  1234:20260101:000000.000 Starting Kavrel Agent"
    with running_agent(tmp_path, DebugLevel=4) as agent:
        agent.query(f"no.such.key[\n{forged}\x01]")
        assert wait_until(lambda: "no.such.key" in agent.log(), 3)
        log = agent.log()
        assert not any(line.startswith(forged) for line in log.splitlines()), log
        assert "no.such.key[\\n" + forged + "\\x01]" in log


def test_command_error_output_stays_out_of_the_log(tmp_path):
    with running_agent(tmp_path, UserParameter="up.err,echo value; echo noise-on-stderr >&2") as agent:
        assert agent.query("up.err") == "value"
        assert "noise-on-stderr" not in agent.log()
