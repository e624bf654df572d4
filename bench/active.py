#!/usr/bin/python3
"""Active checks of the real daemon (KVR_BUILD_DIR, default build/), each
figure beside a baseline measured in the same run: a second agent of the
same build, started at the same time, whose server lists no check.

    checks [seconds]  1000 ordinary checks with delay 1 (agent.ping,
                      vm.memory.size, vfs.fs.size, system.cpu.util): values
                      uploaded per second, CPU share of the active-check
                      process, PSS of the agent's whole family (default 30 s)
    logs [seconds]    log[] with maxlines 1000 and delay 1 while a writer
                      appends 1000 lines a second: lines delivered per
                      second, p50/p99 delay from write to upload, CPU share
                      (default 60 s)
    logrt [seconds]   the same for one logrt[] check while logrotate
                      rotates the set every 10 s, by rename and by copy and
                      truncate in turn, beside `tail -F` of the same file
                      into /dev/null; lines lost and repeated (default 60 s)

usage: /usr/bin/python3 bench/active.py [checks|logs|logrt|all] [seconds]
The agents run with the default BufferSize (100) and BufferSend (5)."""
import contextlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "integration"))

from active_helpers import active_agent, log_key  # noqa: E402
from active_server import ActiveServer, check  # noqa: E402
from daemon import children  # noqa: E402
from logrotate_set import PATTERN, RotatedSet  # noqa: E402

MIX = ["agent.ping", "vm.memory.size[total]", "vm.memory.size[available]", "vfs.fs.size[/,free]",
       "vfs.fs.size[/,pused]", "system.cpu.util[,idle]", "system.cpu.util[,user,avg5]"]
TICKS = os.sysconf("SC_CLK_TCK")
BUFFER_SEND = 5


def active_pid(agent):
    """The active-check process, from its start line in the agent's log."""
    for _ in range(100):
        found = re.search(r"^\s*(\d+):\S+ agent #\d+ started \[active checks\]", agent.log(), re.M)
        if found:
            return int(found.group(1))
        time.sleep(0.1)
    raise RuntimeError("no active-check process in the log")


def stored_at(value):
    return value["clock"] + value["ns"] / 1e9


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Pss:"))


def family_pss_kib(agent):
    return sum(pss_kib(p) for p in [agent.pid] + children(agent.pid))


@contextlib.contextmanager
def agent_pair(tmp, checks):
    """A busy agent whose server lists `checks` and an idle one (the
    baseline), started together; yields ((agent, server), (agent, server))."""
    with ActiveServer(checks=checks) as busy_server, ActiveServer() as idle_server, \
            active_agent(tmp, busy_server) as busy, active_agent(tmp, idle_server) as idle:
        yield (busy, busy_server), (idle, idle_server)


class CpuWindow:
    """CPU share (percent of one core) of processes between start and stop."""

    def __init__(self, *pids):
        self.pids = pids

    def __enter__(self):
        self.t0, self.c0 = time.monotonic(), [cpu_seconds(p) for p in self.pids]
        return self

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.t0
        self.share = [100 * (cpu_seconds(p) - c) / self.seconds for p, c in zip(self.pids, self.c0)]


def bench_checks(tmp, seconds):
    checks = [check(MIX[i % len(MIX)], key_orig=f"item.{i:04d}") for i in range(1000)]
    with agent_pair(tmp, checks) as ((busy, server), (idle, _)):
        # Past the first list and the first uploads.
        server.wait(lambda s: len(s.values()) >= 1000, 30)
        time.sleep(BUFFER_SEND + 1)
        # The window starts and ends half-way between two passes (a second
        # apart), so that it holds whole passes only.
        start = max(stored_at(v) for v in server.values()) + 0.5
        time.sleep(max(0.0, start - time.time()))
        with CpuWindow(active_pid(busy), active_pid(idle)) as cpu:
            time.sleep(seconds)
        end = start + seconds
        # Values stored in the window arrive up to BufferSend later.
        time.sleep(BUFFER_SEND + 2)
        stored = [v for v in server.values() if start <= stored_at(v) < end]
        pss = family_pss_kib(busy), family_pss_kib(idle)
        uploads = len(server.uploads())
    rate = len(stored) / (end - start)
    print(f"1000 ordinary checks, delay 1, a window of {seconds:.0f} passes, {uploads} uploads in all")
    print(f"{'':24}{'busy agent':>14}{'idle agent':>14}")
    print(f"{'values/s':24}{rate:14.1f}{0:14.1f}   (must be 1000)")
    print(f"{'active process CPU %':24}{cpu.share[0]:14.2f}{cpu.share[1]:14.2f}")
    print(f"{'family PSS KiB':24}{pss[0]:14d}{pss[1]:14d}   (target below 4096)")
    if stored:
        print(f"CPU per value above the idle process: {1e6 * (cpu.share[0] - cpu.share[1]) / 100 / rate:.1f} us")


class StampedWriter(threading.Thread):
    """Appends `rate` lines a second for `seconds`, each carrying its number
    and the time it was written. It writes every 10 ms what is due, opening
    the file for each burst as an application that follows the rotation of
    its log does (and waiting while a rotation has renamed it away)."""

    BURST = 0.01

    def __init__(self, path, rate, seconds):
        super().__init__(daemon=True)
        self.path, self.rate, self.seconds = path, rate, seconds
        self.count = 0

    def run(self):
        start = time.monotonic()
        total = int(self.rate * self.seconds)
        tick = 0
        while self.count < total:
            tick += 1
            pause = start + tick * self.BURST - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            if time.monotonic() > start + self.seconds + 5:
                return  # fell behind by more than it may: stop
            due = min(total, int(tick * self.BURST * self.rate))
            text = "".join(f"{i} {time.time():.6f} some text of a usual length for a log line\n"
                           for i in range(self.count, due))
            self._append(text.encode())
            self.count = due

    def _append(self, data):
        while True:
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
                break
            except FileNotFoundError:
                time.sleep(0.0001)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def received_lines(server, key):
    """(arrival time, value) of every accepted line of `key`, in order."""
    return [(e.time, v["value"]) for e in server.exchanges("agent data") if e.accepted
            for v in e.message["data"] if v["key"] == key]


def print_shipping(received, seconds, writer, cpu, expected, baselines):
    """The figures of a log-shipping run; `expected` is the number of lines
    the check could read, `baselines` names cpu's columns after the first."""
    numbers = [int(value.split()[0]) for _, value in received]
    delays = [at - float(value.split()[1]) for at, value in received]
    repeated = len(numbers) - len(set(numbers))
    in_order = numbers == sorted(set(numbers))
    print(f"{'':24}{'busy agent':>14}" + "".join(f"{name:>14}" for name in baselines))
    print(f"{'lines/s delivered':24}{len(received) / seconds:14.1f}   (writer {writer.count / seconds:.1f})")
    print(f"{'active process CPU %':24}" + "".join(f"{share:14.2f}" for share in cpu.share) + "   (target below 1)")
    print(f"delivered {len(received)} of {expected} readable lines, {repeated} repeated, "
          f"in order: {in_order}")
    if delays:
        print(f"write to upload: p50 {percentile(delays, 0.5):.3f} s, p99 {percentile(delays, 0.99):.3f} s "
              f"(target p99 below BufferSend + 2 = {BUFFER_SEND + 2} s)")


def bench_logs(tmp, seconds, rate=1000):
    path = tmp / "bench.log"
    path.write_text("")
    key = log_key(path, "", "", "1000")
    with agent_pair(tmp, [check(key)]) as ((busy, server), (idle, _)):
        server.wait(lambda s: s.requests(), 10)
        writer = StampedWriter(path, rate, seconds)
        with CpuWindow(active_pid(busy), active_pid(idle)) as cpu:
            writer.start()
            writer.join(seconds + 10)
        server.wait(lambda s: len(s.values(key)) >= writer.count, BUFFER_SEND + 10)
        received = received_lines(server, key)
    print(f"log[] shipping, maxlines 1000, delay 1: writer {writer.count} lines in {seconds:.0f} s")
    print_shipping(received, seconds, writer, cpu, writer.count, ["idle agent"])


def lines_in(directory):
    return sum(len(path.read_bytes().splitlines()) for path in directory.iterdir())


def bench_logrt(tmp, seconds, rate=1000, rotate_every=10):
    rotated = RotatedSet(tmp)
    key = f'logrt["{rotated.logs}/{PATTERN}",,,1000]'
    with agent_pair(tmp, [check(key)]) as ((busy, server), (idle, _)), \
            subprocess.Popen(["tail", "-F", "-q", "-n", "+1", str(rotated.log)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) as tail:
        server.wait(lambda s: s.requests(), 10)
        writer = StampedWriter(rotated.log, rate, seconds)
        rotations = 0
        with CpuWindow(active_pid(busy), active_pid(idle), tail.pid) as cpu:
            writer.start()
            start = time.monotonic()
            while writer.is_alive() and rotations < seconds // rotate_every:
                writer.join(start + (rotations + 1) * rotate_every - time.monotonic())
                if writer.is_alive():
                    rotated.rotate(("rename", "copytruncate")[rotations % 2])
                    rotations += 1
            writer.join(seconds + 10)
        tail.terminate()
        # Lines written between the copy and the truncation of a copy and
        # truncate are lost before they reach the disk: the check cannot see
        # them.
        on_disk = lines_in(rotated.logs)
        server.wait(lambda s: len(s.values(key)) >= on_disk, BUFFER_SEND + 10)
        received = received_lines(server, key)
    print(f"logrt[] shipping, maxlines 1000, delay 1: writer {writer.count} lines in {seconds:.0f} s, "
          f"{rotations} rotations (rename and copy and truncate in turn), {writer.count - on_disk} lines "
          f"dropped by copy and truncate before they reached the disk")
    print_shipping(received, seconds, writer, cpu, on_disk, ["idle agent", "tail -F"])


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as tmp:
        if what in ("checks", "all"):
            bench_checks(pathlib.Path(tmp), seconds or 30)
        if what in ("logs", "all"):
            bench_logs(pathlib.Path(tmp), seconds or 60)
        if what in ("logrt", "all"):
            bench_logrt(pathlib.Path(tmp), seconds or 60)


if __name__ == "__main__":
    main()
