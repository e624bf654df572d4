"""proc.num and proc.mem of the running daemon against the processes the
test starts, the daemon's own processes and /proc."""
import getpass
import os
import pwd
import shutil
import subprocess
import uuid

import pytest

from platform_items import command_output, foreground_number
from proc_helpers import churn, sleepers, wait_for_state


def count_named(name):
    """Processes of /proc whose short name is `name`."""
    n = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    n += f.read().rstrip("\n") == name
            except OSError:
                pass
    return n


def stable(read_agent, read_host, attempts=5):
    """Reads both sides until they agree (other test runs start and end
    processes meanwhile); returns the last pair."""
    for _ in range(attempts):
        before = read_host()
        agent = read_agent()
        if before == agent == read_host():
            break
    return agent, before


def test_counts_the_started_sleep_processes(items):
    with sleepers(5) as (token, procs):
        assert items.number(f"proc.num[sleep,,,{token}]") == 5
        agent, host = stable(lambda: items.number("proc.num[sleep]"), lambda: count_named("sleep"))
        assert agent == host >= 5
        assert items.number(f"proc.num[,,,{token}]") == 5
        assert items.number(f"proc.num[,,,{token}$]") == 5
        assert items.number(f"proc.num[sleep,,,^sleep {token}$]") == 5
        assert items.number(f"proc.num[sleep,,,^{token}]") == 0


def test_user_and_state_filters(items):
    me = getpass.getuser()
    other = next(u.pw_name for u in pwd.getpwall() if u.pw_uid != os.getuid())
    with sleepers(3) as (token, procs):
        assert items.number(f"proc.num[sleep,{me},,{token}]") == 3
        assert items.number(f"proc.num[sleep,{other},,{token}]") == 0
        assert items.number(f"proc.num[sleep,,sleep,{token}]") == 3
        assert items.number(f"proc.num[sleep,,all,{token}]") == 3
        assert items.number(f"proc.num[sleep,,run,{token}]") == 0
        assert items.number(f"proc.num[sleep,,zomb,{token}]") == 0
        procs[0].kill()
        wait_for_state([procs[0].pid], {"Z"})
        # A zombie has no command line left: its arguments are its short name.
        assert items.number(f"proc.num[sleep,,,{token}]") == 2
        assert items.number("proc.num[sleep,,zomb,^sleep$]") >= 1


def test_the_foreground_agent_counts_itself_once():
    token = uuid.uuid4().hex[:12]
    assert foreground_number(f"proc.num[kavrel_zudora,,,-t .*{token}]") == 1
    assert foreground_number(f"proc.num[kavrel_zudora,,run,-t .*{token}]") == 1


def test_the_daemon_counts_each_of_its_processes_once(items):
    # Told apart by their titles; the parent left by the detaching start-up
    # may linger as a zombie, with no title, until the host's init reaps it.
    assert len(items.processes()) == 5
    # Each title begins with the program's name.
    for title, count in (("main process$", 1), ("collector ", 1), ("listener ", 3)):
        assert items.number(f"proc.num[{items.name},,,^{items.name}: {title}]") == count, title
    # Only the listener that answers is busy with a request, and it runs.
    assert items.number(f"proc.num[{items.name},,,^{items.name}: listener .processing request.$]") == 1
    assert items.number(f"proc.num[{items.name},,run,processing]") == 1


def test_names_longer_than_15_characters_never_match(items, tmp_path):
    long_name = tmp_path / "sleepwithalongname"
    long_name.symlink_to(subprocess.check_output(["which", "sleep"], text=True).strip())
    with sleepers(2, str(long_name)) as (token, procs):
        assert items.number(f"proc.num[sleepwithalongname,,,{token}]") == 0
        assert items.number(f"proc.num[sleepwithalongn,,,{token}]") == 2
        assert items.number("proc.num[" + "n" * 2037 + "]") == 0


# Command lines (of sleep, under a name of the test's own) whose cut to 79
# characters ends in the blank before a further argument, or starts with
# the blank of an empty first argument.
CUT_COMMAND_LINES = [
    (["A" * 78, "300"], "^A{78} $"),
    (["", "300"], "^ 300$"),
]


@pytest.mark.parametrize("argv,pattern", CUT_COMMAND_LINES)
def test_command_line_is_cut_at_79_characters_with_its_blanks(items, tmp_path, argv, pattern):
    program = tmp_path / "kvrcut"
    program.symlink_to(shutil.which("sleep"))
    proc = subprocess.Popen(argv, executable=program)
    try:
        wait_for_state([proc.pid], {"S"})
        assert items.number(f'proc.num[kvrcut,,,"{pattern}"]') == 1
    finally:
        proc.kill()
        proc.wait()


def vsz_kb(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[20]) // 1024


def test_memory_of_the_started_processes(items):
    with sleepers(3) as (token, procs):
        sizes = [vsz_kb(p.pid) * 1024 for p in procs]
        assert items.number(f"proc.mem[sleep,,,{token}]") == sum(sizes)
        assert items.number(f"proc.mem[sleep,,sum,{token}]") == sum(sizes)
        assert items.number(f"proc.mem[sleep,,max,{token}]") == max(sizes)
        assert items.number(f"proc.mem[sleep,,min,{token}]") == min(sizes)
        assert abs(items.number(f"proc.mem[sleep,,avg,{token}]") - sum(sizes) / 3) < 1
    assert items.number("proc.mem[no_such_process_name,,avg]") == 0.0
    assert items.number("proc.mem[no_such_process_name,,max]") == 0


def test_memory_of_the_daemons_processes(items):
    sizes = [vsz_kb(pid) * 1024 for pid in items.processes()]
    # The answering listener may grow its heap meanwhile.
    assert abs(items.number(f"proc.mem[{items.name}]") - sum(sizes)) <= 0.02 * sum(sizes)
    assert abs(items.number(f"proc.mem[{items.name},,max]") - max(sizes)) <= 0.02 * max(sizes)


def ps_sizes():
    """(vsz in KB, short name) of every process, as ps sees them."""
    rows = (line.split(None, 1) for line in command_output("ps", "-e", "-o", "vsz=,comm=").splitlines())
    return [(int(vsz), comm.strip()) for vsz, comm in rows]


def test_largest_process_agrees_with_ps(items):
    # Asked by the name of the largest process that ps sees, so that
    # processes of other names started meanwhile by other test runs (huge
    # ones under a sanitizer) stay out of the figure.
    name = max(ps_sizes())[1]

    def ps_max():
        return max(vsz for vsz, comm in ps_sizes() if comm == name) * 1024
    agent, host = stable(lambda: items.number(f"proc.mem[{name},,max]"), ps_max)
    assert abs(agent - host) <= 0.01 * host


def test_processes_that_vanish_during_the_walk_are_skipped(items):
    with churn() as shell:
        for _ in range(30):
            assert items.number("proc.num[]") > 0
            assert items.number("proc.mem[,,max]") > 0
        assert shell.poll() is None, "the churn ended before the walks"


@pytest.mark.parametrize("key", [
    "proc.num[sleep,no_such_user_kvr]",
    "proc.mem[sleep,no_such_user_kvr]",
    "proc.num[sleep,,stop]",
    "proc.num[sleep,,Run]",
    "proc.mem[sleep,,average]",
    "proc.num[a,,,,]",
    "proc.mem[a,,,,]",
])
def test_bad_requests_fail(items, key):
    assert items.fails(key)
