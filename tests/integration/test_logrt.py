"""A rotated log set followed through the real logrotate.

A writer appends numbered lines while logrotate, with a configuration and
state file of the test's own, rotates the set by rename and re-create, by
copy and truncate, or with compress and delaycompress, once or three times
between two reads. A follower (tests/tools/logrt_follow) reads the set as an
active log check does, keeping its position and the identity of its file
between reads. Afterwards every line still on disk in an uncompressed file
has been read exactly once, in order; only lines that sat unread in a file
compressed by the rotation may be missing.
"""
import subprocess
import threading
import time

import pytest

from conftest import BUILD_DIR
from logrotate_set import LINE, MODES, PATTERN, Writer, assert_in_order_once, lines_on_disk, setup_set

FOLLOW = BUILD_DIR / "logrt_follow"


class Follower:
    def __init__(self, filename):
        self.proc = subprocess.Popen([str(FOLLOW), filename], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        lines = []
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line == "--end--":
                return lines
            assert line != "--fail--", "the read failed"
            lines.append(line)
        raise AssertionError("the follower ended")

    def read(self, limit=0):
        return self.command(f"r {limit}")

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0


@pytest.mark.parametrize("rotations", [1, 3])
@pytest.mark.parametrize("limit", [0, 150], ids=["drain", "lagging"])
@pytest.mark.parametrize("mode", MODES)
def test_every_line_once_in_order(tmp_path, mode, rotations, limit):
    assert FOLLOW.exists(), f"{FOLLOW} is not built"
    logs, log, rotate = setup_set(tmp_path, mode)
    follower = Follower(f"{logs}/{PATTERN}")
    writer = Writer(log)
    writer.start()
    got = []
    try:
        for _ in range(8):
            time.sleep(0.1)
            for _ in range(rotations):
                rotate()
            got += follower.read(limit)
    finally:
        writer.stop()
    got += follower.read()
    follower.close()

    plain, packed = lines_on_disk(logs)
    assert_in_order_once(got)
    assert len(plain) + len(packed) > 1000
    missing = set(plain + packed) - set(got)
    if "compress" in MODES[mode] and (rotations > 1 or limit):
        # Files compressed before they were read are lost to the check.
        assert missing <= set(packed)
    else:
        assert not missing
    assert set(got) <= set(plain + packed)
    if mode == "rename":
        # Nothing is lost on disk either: the writer reopens its file.
        assert len(plain) == writer.written


def test_restart_continues_from_the_handed_back_position(tmp_path):
    """A restarted process knows only the position and mtime that the server
    hands back. With no rotation since the last read (here two seconds), the
    position alone finds the file again."""
    assert FOLLOW.exists(), f"{FOLLOW} is not built"
    logs, log, rotate = setup_set(tmp_path, "rename")
    follower = Follower(f"{logs}/{PATTERN}")
    writer = Writer(log)
    writer.start()
    got = []
    try:
        time.sleep(0.1)
        rotate()
        got += follower.read()
        time.sleep(2.1)
        got += follower.read()
        follower.command("x")
        time.sleep(0.2)
        got += follower.read()
    finally:
        writer.stop()
    got += follower.read()
    follower.close()
    assert_in_order_once(got)
    assert len(got) == writer.written


@pytest.mark.parametrize("mode", ["rename", "copytruncate"])
def test_rotation_after_a_quiet_directory(tmp_path, mode):
    """Seconds without a rotation let the follower read on in its newest file
    without listing the directory; the next rotation must still be seen."""
    assert FOLLOW.exists(), f"{FOLLOW} is not built"
    logs, log, rotate = setup_set(tmp_path, mode)
    follower = Follower(f"{logs}/{PATTERN}")
    writer = Writer(log)
    writer.start()
    got = []
    try:
        for _ in range(2):
            deadline = time.monotonic() + 2.6
            while time.monotonic() < deadline:
                got += follower.read()
                time.sleep(0.3)
            rotate()
            got += follower.read()
    finally:
        writer.stop()
    got += follower.read()
    follower.close()
    plain, _ = lines_on_disk(logs)
    assert_in_order_once(got)
    assert sorted(got) == sorted(plain)


@pytest.mark.parametrize("mode", ["rename", "copytruncate"])
def test_reading_while_logrotate_runs(tmp_path, mode):
    """The follower reads without pause while logrotate rotates the set 20
    times: it looks at the set in the middle of renames, of copies being
    written and of copies waiting for their original's truncation. Lines
    written between a copy and the truncation are lost to the set (logrotate
    warns of that window); the follower may have read them before. Nothing
    else is missing, and nothing comes twice or cut."""
    assert FOLLOW.exists(), f"{FOLLOW} is not built"
    logs, log, rotate = setup_set(tmp_path, mode)
    follower = Follower(f"{logs}/{PATTERN}")
    writer = Writer(log, pause=0.002, max_seconds=30)
    done = threading.Event()

    def rotations():
        try:
            for _ in range(20):
                time.sleep(0.05)
                rotate()
        finally:
            done.set()

    rotator = threading.Thread(target=rotations, daemon=True)
    writer.start()
    rotator.start()
    got = []
    try:
        while not done.wait(0):
            got += follower.read()
    finally:
        rotator.join(60)
        writer.stop()
    got += follower.read()
    follower.close()

    plain, _ = lines_on_disk(logs)
    assert_in_order_once(got)
    assert not set(plain) - set(got)
    assert set(got) <= {(LINE % n).rstrip("\n") for n in range(writer.written)}
    if mode == "rename":
        assert len(got) == writer.written
