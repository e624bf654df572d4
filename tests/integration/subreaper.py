"""Runs a command as a child subreaper and reports how every process it
adopts ends: the daemon's main process, detached from the command that
started it, is then a child of this process and not of init, so its exit
status is seen as a supervisor sees it.

    python3 subreaper.py COMMAND [ARG...]

Prints one line "PID STATUS" per process reaped (STATUS as
os.waitstatus_to_exitcode gives it: the exit status, or minus the signal)
and exits once no child is left."""
import ctypes
import os
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36

if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit(f"prctl: {os.strerror(ctypes.get_errno())}")
subprocess.Popen(sys.argv[1:])
while True:
    try:
        pid, status = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    print(pid, os.waitstatus_to_exitcode(status), flush=True)
