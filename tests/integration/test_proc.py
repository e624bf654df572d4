"""proc.num and proc.mem against the processes the test starts and /proc."""
import getpass
import os
import pwd
import subprocess

import pytest

from platform_items import ask_number, command_output, fails
from proc_helpers import proc_state, sleepers, wait_for_state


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


def test_counts_the_started_sleep_processes():
    with sleepers(5) as (token, procs):
        assert ask_number(f"proc.num[sleep,,,{token}]") == 5
        agent, host = stable(lambda: ask_number("proc.num[sleep]"), lambda: count_named("sleep"))
        assert agent == host >= 5
        # Anchored at the end so that the agent's own "-t" command line, which
        # holds the token too, does not match.
        assert ask_number(f"proc.num[,,,{token}$]") == 5
        assert ask_number(f"proc.num[sleep,,,^/.*/sleep {token}$]") == 5
        assert ask_number(f"proc.num[sleep,,,^{token}]") == 0


def test_user_and_state_filters():
    me = getpass.getuser()
    other = next(u.pw_name for u in pwd.getpwall() if u.pw_uid != os.getuid())
    with sleepers(3) as (token, procs):
        assert ask_number(f"proc.num[sleep,{me},,{token}]") == 3
        assert ask_number(f"proc.num[sleep,{other},,{token}]") == 0
        assert ask_number(f"proc.num[sleep,,sleep,{token}]") == 3
        assert ask_number(f"proc.num[sleep,,all,{token}]") == 3
        assert ask_number(f"proc.num[sleep,,run,{token}]") == 0
        assert ask_number(f"proc.num[sleep,,zomb,{token}]") == 0
        procs[0].kill()
        wait_for_state([procs[0].pid], {"Z"})
        # A zombie has no command line left: its arguments are its short name.
        assert ask_number(f"proc.num[sleep,,,{token}]") == 2
        assert ask_number("proc.num[sleep,,zomb,^sleep$]") >= 1


def test_the_agent_counts_itself_once():
    assert ask_number("proc.num[kavrel_zudora,,,-t proc.num]") == 1
    assert ask_number("proc.num[kavrel_zudora,,run,-t proc.num]") == 1


def test_names_longer_than_15_characters_never_match(tmp_path):
    long_name = tmp_path / "sleepwithalongname"
    long_name.symlink_to(subprocess.check_output(["which", "sleep"], text=True).strip())
    with sleepers(2, str(long_name)) as (token, procs):
        # The long path cuts the token off the arguments: filter by name only.
        assert ask_number("proc.num[sleepwithalongname]") == 0
        assert ask_number("proc.num[sleepwithalongn]") == 2


def vsz_kb(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[20]) // 1024


def test_memory_of_the_started_processes():
    with sleepers(3) as (token, procs):
        sizes = [vsz_kb(p.pid) * 1024 for p in procs]
        assert ask_number(f"proc.mem[sleep,,,{token}]") == sum(sizes)
        assert ask_number(f"proc.mem[sleep,,sum,{token}]") == sum(sizes)
        assert ask_number(f"proc.mem[sleep,,max,{token}]") == max(sizes)
        assert ask_number(f"proc.mem[sleep,,min,{token}]") == min(sizes)
        assert abs(ask_number(f"proc.mem[sleep,,avg,{token}]") - sum(sizes) / 3) < 1
    assert ask_number("proc.mem[no_such_process_name,,avg]") == 0.0
    assert ask_number("proc.mem[no_such_process_name,,max]") == 0


def ps_sizes():
    """(vsz in KB, short name) of every process, as ps sees them."""
    rows = (line.split(None, 1) for line in command_output("ps", "-e", "-o", "vsz=,comm=").splitlines())
    return [(int(vsz), comm.strip()) for vsz, comm in rows]


def test_largest_process_agrees_with_ps():
    # Asked by the name of the largest process that ps sees, so that the
    # asking program itself (huge under a sanitizer) stays out of the figure.
    name = max(ps_sizes())[1]

    def ps_max():
        return max(vsz for vsz, comm in ps_sizes() if comm == name) * 1024
    agent, host = stable(lambda: ask_number(f"proc.mem[{name},,max]"), ps_max)
    assert abs(agent - host) <= 0.01 * host


@pytest.mark.parametrize("key", [
    "proc.num[sleep,no_such_user_kvr]",
    "proc.mem[sleep,no_such_user_kvr]",
    "proc.num[sleep,,stop]",
    "proc.num[sleep,,Run]",
    "proc.mem[sleep,,average]",
    "proc.num[a,,,,]",
    "proc.mem[a,,,,]",
])
def test_bad_requests_fail(key):
    assert fails(key)
