"""Child processes with a recognisable command line for the process item
and psprobe tests; every one is killed and reaped when the test ends."""
import contextlib
import os
import shutil
import subprocess
import time
import uuid


def proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def wait_for_state(pids, states, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(proc_state(p) in states for p in pids):
            return
        time.sleep(0.02)
    raise AssertionError(f"processes {pids} did not reach {states}")


@contextlib.contextmanager
def sleepers(count, program="sleep"):
    """Starts `count` sleeping copies of `program` (a path or "sleep") with a
    unique duration argument; yields (token, processes). Their command line is
    the program's base name and the token, short enough to be seen whole."""
    token = f"{uuid.uuid4().int % 10**9}.{os.getpid()}"
    path = shutil.which(program) or program
    procs = []
    try:
        for _ in range(count):
            procs.append(subprocess.Popen([os.path.basename(path), token], executable=path))
        wait_for_state([p.pid for p in procs], {"S"})
        yield token, procs
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


@contextlib.contextmanager
def churn(count=100000):
    """A shell that starts and ends short-lived processes (at most `count`)
    until the test ends, so that walks of /proc meet entries that vanish
    under them; yields the shell's process."""
    shell = subprocess.Popen(["/bin/sh", "-c", f"i=0; while [ $i -lt {count} ]; do /bin/true; i=$((i+1)); done"])
    try:
        yield shell
    finally:
        shell.kill()
        shell.wait()
