"""psprobe against the processes the test starts."""
import re
import subprocess
import time

import pytest

from conftest import PSPROBE
from proc_helpers import churn, sleepers, wait_for_state

LINE = re.compile(
    r"^fd: 416, proc_info: 416 PS name:(?P<name>[^ ]*) PID:(?P<pid>\d+), PS args:(?P<args>.*), "
    r"PS size:\d+ K, PS rssize:\d+ K$")
PROMPT = "Enter one argument which corresponds to the process name:\n"


def psprobe(*args):
    return subprocess.run([str(PSPROBE), *args], capture_output=True, text=True, timeout=60)


def test_anchored_pattern_lists_the_started_processes():
    with sleepers(3) as (token, procs):
        out = psprobe("^sleep$")
        assert out.returncode == 0
        lines = out.stdout.splitlines()
        assert lines[0] == "Search for ^sleep$ process"
        found = {}
        for line in lines[1:]:
            if line == "cannot read1":
                continue
            m = LINE.match(line)
            assert m, line
            assert m["name"] == "sleep"
            found[int(m["pid"])] = m["args"]
        for p in procs:
            assert found[p.pid].endswith(f"sleep {token}")


def test_names_are_matched_in_their_cut_form(tmp_path):
    long_name = tmp_path / "probewithalongname"
    long_name.symlink_to(subprocess.check_output(["which", "sleep"], text=True).strip())
    with sleepers(1, str(long_name)) as (token, procs):
        out = psprobe("^probewithalongn$")
        assert f"PID:{procs[0].pid}," in out.stdout
        assert f"PID:{procs[0].pid}," not in psprobe("^probewithalongname$").stdout


def test_args_cut_at_79_characters_keep_a_last_blank(tmp_path):
    program = tmp_path / "probecut"
    program.symlink_to(subprocess.check_output(["which", "sleep"], text=True).strip())
    proc = subprocess.Popen(["A" * 78, "300"], executable=program)
    try:
        wait_for_state([proc.pid], {"S"})
        found = [m["args"] for m in map(LINE.match, psprobe("^probecut$").stdout.splitlines()[1:])
                 if m and int(m["pid"]) == proc.pid]
        assert found == ["A" * 78 + " "]
    finally:
        proc.kill()
        proc.wait()


def test_processes_that_vanish_during_the_listing_are_skipped():
    with churn():
        for _ in range(10):
            out = psprobe("^true$")
            assert (out.returncode, out.stderr) == (0, "")
            assert all(LINE.match(l) or l == "cannot read1" for l in out.stdout.splitlines()[1:]), out.stdout


@pytest.mark.parametrize("args", [(), ("a", "b")])
def test_wrong_argument_count_prints_the_prompt(args):
    out = psprobe(*args)
    assert (out.returncode, out.stdout, out.stderr) == (0, PROMPT, "")


# A pattern that regcomp would expand into gigabytes is refused as one that
# does not compile, at once.
@pytest.mark.parametrize("pattern", ["[", "x\\{1,32767\\}", "\\(a\\{0,255\\}\\)\\{0,255\\}"])
def test_invalid_pattern_fails_once(pattern):
    start = time.monotonic()
    out = psprobe(pattern)
    assert time.monotonic() - start < 2
    assert out.returncode == 1
    assert out.stdout == f"Search for {pattern} process\n"
    assert out.stderr == "Could not compile regex\n"


def test_pattern_that_compiles_cheaply_is_accepted(tmp_path):
    program = tmp_path / "probebudget"
    program.symlink_to(subprocess.check_output(["which", "sleep"], text=True).strip())
    with sleepers(1, str(program)) as (token, procs):
        out = psprobe("^probebudget$\\|a\\{200\\}b\\{200\\}c\\{200\\}d\\{200\\}e\\{200\\}f\\{200\\}")
        assert (out.returncode, out.stderr) == (0, "")
        assert f"PID:{procs[0].pid}," in out.stdout


def test_pattern_that_matches_nothing_lists_nothing():
    out = psprobe("^no such process name$")
    assert out.returncode == 0
    assert [l for l in out.stdout.splitlines()[1:] if l != "cannot read1"] == []
