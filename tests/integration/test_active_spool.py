"""The active buffer's file (BufferFile): values buffered while the server is
away survive a stop, a kill and an upload whose answer never came, are sent
once each after the restart, in order and with their own clocks; a "failed"
answer keeps them; a full file drops the oldest ordinary values but no log
line; a full disk leaves the agent on its memory buffer; and a second agent
cannot use the same file.

Ordinary values come from a counter (a user parameter that adds one to a
number in a file and prints it), so that the server must hold exactly 1..N;
log lines are numbered by LineWriter."""
import os
import signal
import subprocess
import time

import pytest

from active_helpers import HOST, LineWriter, log_key
from active_server import ActiveServer, check
from conftest import AGENT
from daemon import alive, check_stopped, children, free_port, started_agent, stop, wait_until, write_config

OUTAGE = 30
COUNTER = "spool.count"


def counter_parameter(path, padding=0):
    """A user parameter whose every evaluation prints the next number, with
    `padding` x's after it. The number is put in place by a rename, so that
    the test never reads the file empty."""
    pad = f"; head -c {padding} /dev/zero | tr '\\0' x" if padding else ""
    return (f"{COUNTER},n=$(($(cat {path} 2>/dev/null || echo 0) + 1)); echo $n > {path}.new; "
            f"mv {path}.new {path}; printf %s $n{pad}")


def settings_for(directory, server, **overrides):
    settings = {"ListenPort": free_port(), "StartAgents": 0, "AllowRoot": 1, "Timeout": 3, "Hostname": HOST,
                "ServerActive": server.address, "BufferSend": 1, "BufferFile": directory / "buffer",
                "UserParameter": counter_parameter(directory / "counter"),
                "PidFile": directory / "kavrel_zudora.pid", "LogFile": directory / "kavrel_zudora.log"}
    settings.update(overrides)
    return settings


def deliver_after_restart(directory, settings, server, writer, key):
    """Starts the agent again and waits until the server holds every line
    the writer wrote and the counter's values up to its last number."""
    agent = started_agent(directory, settings)
    try:
        writer.join()
        assert server.wait(lambda s: s.lines(key) == writer.written, 30), agent.log()
        assert server.wait(holds_counter_up_to(directory / "counter"), 15), agent.log()
    finally:
        finish(agent)


def active_worker(agent):
    for pid in children(agent.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"poller" in f.read():
                    return pid
        except OSError:
            pass
    return None


def title(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def end(agent, how, counter_file):
    """Stops the agent with SIGTERM, or kills every process of it with
    SIGKILL, while its active worker sleeps between two passes. Returns the
    counter's numbers that a command still running then may have taken
    without the agent ever seeing them (none, almost always)."""
    worker = active_worker(agent)
    assert worker is not None, agent.log()
    assert wait_until(lambda: "sleeping" in title(worker), 5), title(worker)
    before = int(counter_file.read_text())
    if how == "SIGTERM":
        os.kill(agent.pid, signal.SIGTERM)
    else:
        for pid in [worker] + [p for p in agent.workers if p != worker] + [agent.pid]:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not any(alive(p) for p in [agent.pid] + agent.workers), 15), agent.log()
    time.sleep(0.5)  # a command of the last pass ends
    return set(range(before + 1, int(counter_file.read_text()) + 1))


def finish(agent):
    stop(agent)
    check_stopped(agent)


def counted(server):
    return [int(v["value"][:len(v["value"].rstrip("x"))]) for v in server.values(COUNTER)]


def holds_counter_up_to(counter_file):
    """Predicate: the server holds the counter's values up to the number the
    counter file showed when the predicate was made."""
    last = int(counter_file.read_text())
    return lambda s: last in counted(s)


def assert_exactly_once(server, lines, key, in_flight=()):
    numbers = counted(server)
    assert numbers == [n for n in range(1, numbers[-1] + 1) if n not in in_flight or n in numbers], numbers
    assert server.lines(key) == lines
    for key_orig in (COUNTER, key):
        clocks = [(v["clock"], v["ns"]) for v in server.values(key_orig)]
        assert clocks == sorted(clocks) and len(set(clocks)) == len(clocks)


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_an_outage_and_a_restart_lose_nothing_and_repeat_nothing(tmp_path, how):
    log = tmp_path / "app.log"
    log.write_text("")
    key = log_key(log)
    with ActiveServer(checks=[check(COUNTER), check(key)]) as server, \
            LineWriter(log, rate=5, count=5 * (OUTAGE + 20)) as writer:
        settings = settings_for(tmp_path, server)
        first = started_agent(tmp_path, settings)
        try:
            assert server.wait(lambda s: len(counted(s)) >= 3 and len(s.lines(key)) >= 3, 15), first.log()
            server.refuse()
            down_at = time.time()
            time.sleep(OUTAGE)
            in_flight = end(first, how, tmp_path / "counter")
        finally:
            stop(first)
        # Back before the start, so that the first check list comes at once
        # (a failed one is asked again only after a minute): it hands out the
        # position from before the outage, and the file's must win.
        server.accept()
        back_at = time.time()
        deliver_after_restart(tmp_path, settings, server, writer, key)
    assert_exactly_once(server, writer.written, key, in_flight)
    # The values of the outage went with the clocks they were taken at.
    during = [v for v in server.values(COUNTER) if down_at < v["clock"] < back_at - 1]
    assert len(during) >= OUTAGE - 5, len(during)


def test_failed_answers_keep_the_values_across_a_restart(tmp_path):
    log = tmp_path / "app.log"
    log.write_text("")
    key = log_key(log)
    with ActiveServer(checks=[check(COUNTER), check(key)]) as server, \
            LineWriter(log, rate=10, count=150) as writer:
        server.script("agent data", "ok", "failed", "failed", "ok", "failed", "ok", "ok", "failed", "failed",
                      "failed", "ok", "failed")
        settings = settings_for(tmp_path, server)
        first = started_agent(tmp_path, settings)
        try:
            assert server.wait(lambda s: s.scripted("agent data") <= 4, 20), first.log()
            in_flight = end(first, "SIGTERM", tmp_path / "counter")
        finally:
            stop(first)
        deliver_after_restart(tmp_path, settings, server, writer, key)
    assert_exactly_once(server, writer.written, key, in_flight)
    # What a "failed" answer refused went again.
    refused = [v["value"] for e in server.exchanges("agent data") if e.answer == "failed"
               for v in e.message["data"]]
    assert refused and set(refused) <= {v["value"] for v in server.values()}


def test_a_restart_inside_an_upload_sends_only_that_upload_again(tmp_path):
    """The server reads an upload and never answers; the agent is killed
    while it waits. The values of that upload were never acknowledged and go
    again (at least once); nothing else is sent twice."""
    with ActiveServer(checks=[check(COUNTER)]) as server:
        settings = settings_for(tmp_path, server, Timeout=10)
        first = started_agent(tmp_path, settings)
        try:
            assert server.wait(lambda s: len(counted(s)) >= 3, 15), first.log()
            server.script("agent data", "stall")
            assert server.wait(lambda s: any(e.answer == "stall" for e in s.exchanges("agent data")), 10)
            for pid in [agent_pid for agent_pid in first.workers + [first.pid] if alive(agent_pid)]:
                os.kill(pid, signal.SIGKILL)
            assert wait_until(lambda: not any(alive(p) for p in [first.pid] + first.workers), 10)
        finally:
            stop(first)
        second = started_agent(tmp_path, settings)
        try:
            assert server.wait(holds_counter_up_to(tmp_path / "counter"), 15), second.log()
        finally:
            finish(second)
    numbers = counted(server)
    assert numbers == list(range(1, len(numbers) + 1)), numbers
    stalled = [e for e in server.exchanges("agent data") if e.answer == "stall"]
    again = [v["value"] for v in stalled[0].message["data"]]
    sent = [v["value"] for u in server.uploads(accepted_only=False) for v in u["data"]]
    repeated = sorted({n for n in sent if sent.count(n) > 1})
    assert again and repeated == sorted(set(again)), (again, repeated)


def in_tmpfs(tmp_path, directory, size):
    """A wrapper that starts the agent in a mount namespace of its own, in
    which `directory` is a tmpfs of `size`."""
    wrapper = tmp_path / "in_tmpfs.sh"
    wrapper.write_text("#!/bin/sh\n"
                       f"exec unshare -m sh -c 'mount -t tmpfs -o size={size},mode=0700 tmpfs {directory} && "
                       f"exec {AGENT} \"$@\"' sh \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


# (tmpfs size, BufferFileSize, what the log must say): a file that reaches
# its own limit, and a disk that fills before the file does.
FULL = {
    "file": ("4m", "1M", "is full: dropped"),
    "disk": ("256k", "16M", "cannot write to buffer file"),
}


@pytest.mark.parametrize("case", FULL)
def test_a_full_file_or_disk_keeps_every_log_line(tmp_path, case):
    size, limit, message = FULL[case]
    spool_dir = tmp_path / "spool"
    spool_dir.mkdir()
    log = tmp_path / "app.log"
    log.write_text("")
    key = log_key(log)
    checks = [check(COUNTER)] + [check(f"spool.big[{i}]") for i in range(20)] + [check(key)]
    big = "spool.big[*],head -c 20000 /dev/zero | tr '\\0' y"
    with ActiveServer(checks=checks) as server, LineWriter(log, rate=20, count=300) as writer:
        settings = settings_for(tmp_path, server, BufferFile=spool_dir / "buffer", BufferFileSize=limit,
                                UserParameter=[counter_parameter(tmp_path / "counter"), big])
        agent = started_agent(tmp_path, settings, program=in_tmpfs(tmp_path, spool_dir, size))
        try:
            assert server.wait(lambda s: len(counted(s)) >= 1, 15), agent.log()
            server.refuse()
            spool = f"/proc/{agent.pid}/root{spool_dir}/buffer"
            largest = 0
            deadline = time.monotonic() + 30
            while message not in agent.log() and time.monotonic() < deadline:
                largest = max(largest, os.path.getsize(spool))
                time.sleep(0.2)
            assert message in agent.log()
            time.sleep(3)  # the agent goes on meanwhile, from its memory for a full disk
            server.accept()
            writer.join()
            assert server.wait(lambda s: s.lines(key) == writer.written, 60), agent.log()
            assert server.wait(holds_counter_up_to(tmp_path / "counter"), 20), agent.log()
        finally:
            finish(agent)
    assert server.lines(key) == writer.written
    numbers = counted(server)
    assert numbers == sorted(set(numbers)), numbers
    if case == "file":
        assert len(numbers) < numbers[-1], "no ordinary value was dropped"
        # The limit, and at most one record (of about 20 KB) beyond it.
        assert largest <= (1 << 20) + 32 * 1024, largest


def test_a_second_agent_on_the_same_file_is_refused(tmp_path):
    with ActiveServer(checks=[check(COUNTER)]) as server:
        first_dir, second_dir = tmp_path / "first", tmp_path / "second"
        first_dir.mkdir()
        second_dir.mkdir()
        shared = tmp_path / "buffer"
        link = tmp_path / "link"
        link.symlink_to(tmp_path / "elsewhere")
        first = started_agent(first_dir, settings_for(first_dir, server, BufferFile=shared))
        try:
            for path, why in ((shared, "another agent is using it"), (link, "open: ")):
                settings = settings_for(second_dir, server, BufferFile=path)
                config = second_dir / "kavrel_zudora.conf"
                write_config(config, settings)
                proc = subprocess.run([str(AGENT), "-c", str(config)], capture_output=True, timeout=30)
                stderr = proc.stderr.decode(errors="replace")
                assert proc.returncode == 1, stderr
                assert f'cannot use buffer file "{path}": {why}' in stderr
            assert not (tmp_path / "elsewhere").exists()
            assert server.wait(lambda s: len(counted(s)) >= 2, 10), first.log()
        finally:
            finish(first)


def test_each_server_has_a_file_of_its_own(tmp_path):
    with ActiveServer(checks=[check(COUNTER)]) as v4, ActiveServer(host="::1", checks=[check("agent.ping")]) as v6:
        settings = settings_for(tmp_path, v4, ServerActive=f"{v4.address},{v6.address}")
        agent = started_agent(tmp_path, settings)
        try:
            assert v4.wait(lambda s: len(counted(s)) >= 2, 15), agent.log()
            assert v6.wait(lambda s: len(s.values("agent.ping")) >= 2, 15), agent.log()
        finally:
            finish(agent)
    files = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("buffer"))
    assert files == sorted([f"buffer.127.0.0.1_{v4.port}", f"buffer.%3A%3A1_{v6.port}"])
    assert all((tmp_path / name).stat().st_mode & 0o777 == 0o600 for name in files)


def holders(agent, path):
    """The agent's processes that hold `path` open (also once it has been
    renamed over or removed)."""
    held = set()
    for pid in [agent.pid, *children(agent.pid)]:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target in (str(path), f"{path} (deleted)"):
                held.add(pid)
    return held


def test_only_the_active_worker_holds_the_file(tmp_path):
    # The listeners and the collector are forked while the main process
    # holds the file; one that kept it would hold its lock and, after a
    # compaction, the old file's blocks on the disk.
    with ActiveServer(checks=[check(COUNTER)]) as server:
        agent = started_agent(tmp_path, settings_for(tmp_path, server, StartAgents=2, Server="127.0.0.1"))
        try:
            assert server.wait(lambda s: len(counted(s)) >= 2, 15), agent.log()
            worker = active_worker(agent)
            assert worker is not None
            assert holders(agent, tmp_path / "buffer") == {worker}
        finally:
            finish(agent)
