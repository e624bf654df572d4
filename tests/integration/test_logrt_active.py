"""A rotated log set shipped by the real daemon to the active test server.

A writer appends numbered lines while the real logrotate (configuration and
state file of the test's own) rotates the set that one logrt[] check
follows: by rename and re-create, by copy and truncate, with compress and
delaycompress (the check's pattern leaving the compressed files out), while
the server is down, across a restart of the agent, and while the persistent
half of the buffer refuses lines. Afterwards the server holds every line
still on disk exactly once, in order (lines that sat unread in a file that a
rotation compressed are out of the check's reach)."""
import time

import pytest

from active_helpers import active_agent
from active_server import ActiveServer, check
from logrotate_set import PATTERN, RotatedSet, Writer, assert_in_order_once, lines_on_disk

# About 100 lines a second: enough to make a rotation land between lines of
# every read, few enough to keep each test short.
RATE = {"burst": 5, "pause": 0.05}


def logrt_key(rotated):
    return f'logrt["{rotated.logs}/{PATTERN}",,,1000]'


def shipped(server, key, lines):
    """A predicate for server.wait: the server holds every line of `lines`."""
    wanted = set(lines)
    return lambda s: wanted <= set(s.lines(key))


def deliver_all(server, key, rotated, agent, timeout=15, packed_may_miss=False):
    """After the writer has stopped: the server gets every line on disk,
    once and in order."""
    plain, packed = lines_on_disk(rotated.logs)
    expected = plain if packed_may_miss else plain + packed
    assert server.wait(shipped(server, key, expected), timeout), agent.log()
    got = server.lines(key)
    assert_in_order_once(got)
    assert set(got) <= set(plain + packed)
    return got


# Each mode rotates once, and then three times in a row, between two reads.
@pytest.mark.parametrize("mode", ["rename", "copytruncate", "compress"])
def test_rotations_between_reads(tmp_path, mode):
    rotated = RotatedSet(tmp_path)
    key = logrt_key(rotated)
    writer = Writer(rotated.log, max_seconds=20, **RATE)
    with ActiveServer(checks=[check(key)]) as server, active_agent(tmp_path, server, BufferSend=1) as agent:
        writer.start()
        try:
            for rotations in (1, 3):
                time.sleep(1.2)
                for _ in range(rotations):
                    rotated.rotate(mode)
            time.sleep(1.2)
        finally:
            writer.stop()
        # Three rotations in a row compress a file the check may not have
        # finished (the second of them packs what the first renamed).
        got = deliver_all(server, key, rotated, agent, packed_may_miss=mode == "compress")
    assert len(got) > 200


def test_server_down_for_20_seconds(tmp_path):
    """Uploads fail for 20 s while the set is rotated by rename and by copy
    and truncate in turn; the persistent half of the buffer (BufferSize 100)
    fills, and the check goes on from where it was refused."""
    rotated = RotatedSet(tmp_path)
    key = logrt_key(rotated)
    writer = Writer(rotated.log, max_seconds=40, **RATE)
    with ActiveServer(checks=[check(key)]) as server, active_agent(tmp_path, server, BufferSend=1) as agent:
        writer.start()
        try:
            assert server.wait(lambda s: s.lines(key), 10), agent.log()
            server.refuse()
            for mode in ("rename", "copytruncate", "rename", "copytruncate"):
                time.sleep(5)
                rotated.rotate(mode)
            server.accept()
            time.sleep(2)
        finally:
            writer.stop()
        deliver_all(server, key, rotated, agent, timeout=30)
        log_text = agent.log()
    assert "buffer is full, cannot store persistent value" in log_text


def restart(tmp_path, server, between):
    """Stops the agent, runs `between()`, starts the agent again; the server
    hands it back the last position it accepted."""
    with active_agent(tmp_path, server, BufferSend=1) as agent:
        assert server.wait(lambda s: len(s.values()) >= 50, 10), agent.log()
    between()
    return active_agent(tmp_path, server, BufferSend=1)


def test_restart_with_a_rename_while_stopped(tmp_path):
    """The restarted agent knows only the handed-back lastlogsize and mtime.
    The renamed file keeps its mtime, so it is found again and finished
    before the new one, provided that its last line and the new file's first
    line were written in different seconds."""
    rotated = RotatedSet(tmp_path)
    key = logrt_key(rotated)
    writer = Writer(rotated.log, max_seconds=30, **RATE)

    def rotate_quietly():
        time.sleep(1)  # lines the stopped agent has not read
        writer.pause()
        time.sleep(1.1)
        rotated.rotate("rename")
        time.sleep(1.1)
        writer.resume()

    with ActiveServer(checks=[check(key)]) as server:
        writer.start()
        try:
            with restart(tmp_path, server, rotate_quietly) as agent:
                time.sleep(2)
                writer.stop()
                deliver_all(server, key, rotated, agent)
        finally:
            writer.stop()
    handed = server.exchanges("active checks")[-1].reply["data"][0]
    assert handed["lastlogsize"] > 0 and handed["mtime"] > 0


@pytest.mark.parametrize("mode", ["rename", "copytruncate"])
def test_restart_in_the_second_of_a_rotation(tmp_path, mode):
    """Cases the handed-back position cannot decide: a rotation in the same
    second as the restart (the old and the new file share an mtime), and a
    copy and truncate while the agent is stopped (the copy is known neither
    by inode nor by content after a restart). Lines around the rotation may
    be skipped; the agent still sends none twice, keeps their order and
    follows the live file."""
    rotated = RotatedSet(tmp_path)
    key = logrt_key(rotated)
    writer = Writer(rotated.log, max_seconds=30, **RATE)
    with ActiveServer(checks=[check(key)]) as server:
        writer.start()
        try:
            with restart(tmp_path, server, lambda: rotated.rotate(mode)) as agent:
                time.sleep(2)
                writer.stop()
                last = rotated.log.read_text().splitlines()[-1]
                assert server.wait(lambda s: last in s.lines(key), 10), agent.log()
        finally:
            writer.stop()
    assert_in_order_once(server.lines(key))


@pytest.mark.parametrize("buffer_size", [2, 100])
def test_persistent_half_full(tmp_path, buffer_size):
    """The server refuses connections for a few seconds at a time, so that the
    persistent half of the buffer fills and refuses lines while the set is
    rotated; refused lines are read again later, from the file they were
    in."""
    rotated = RotatedSet(tmp_path)
    key = logrt_key(rotated)
    writer = Writer(rotated.log, max_seconds=20, burst=2, pause=0.05)
    with ActiveServer(checks=[check(key)]) as server, \
            active_agent(tmp_path, server, BufferSend=1, BufferSize=buffer_size) as agent:
        writer.start()
        try:
            assert server.wait(lambda s: s.lines(key), 10), agent.log()
            for mode in ("rename", "copytruncate"):
                server.refuse()
                time.sleep(1.5)
                rotated.rotate(mode)
                time.sleep(1.5)
                server.accept()
                time.sleep(1)
        finally:
            writer.stop()
        deliver_all(server, key, rotated, agent, timeout=30)
        log_text = agent.log()
    assert "buffer is full, cannot store persistent value" in log_text
