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
    many [seconds]    100 log[] checks on 100 files, 100 lines a second
                      each, BufferSize 1000: lines lost, CPU share, PSS of
                      the family (default 30 s)
    strace [seconds]  the logrt run with `strace -c` on the active-check
                      process for 10 s of it: system calls per shipped line
    spool [seconds]   1000 ordinary checks with delay 1 by an agent with
                      BufferFile and one without, started together: values
                      per second, CPU share of the active-check process,
                      fdatasync calls and uploads per second, bytes written
                      per value; then both go through an outage that leaves
                      about 100 000 values buffered (10 000 checks) and a
                      restart: the time until the file's values are all sent,
                      and how many of them the memory-only agent kept
                      (default 30 s)

usage: /usr/bin/python3 bench/active.py [checks|logs|logrt|many|strace|spool|all] [seconds] [line|batch]
The writer writes each line with its own write call, as applications log
(`line`, the default), or all the lines due every 10 ms in one (`batch`).
The ordinary checks run with the default BufferSize (100) and BufferSend
(5), the log checks with BufferSend 1. With KVR_BEFORE_BUILD_DIR set, the
log runs add a busy agent of that build (same checks, same file, a server
of its own): the figures before a change, measured in the same run."""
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
LOG_BUFFER_SEND = 1
BEFORE_BUILD = os.environ.get("KVR_BEFORE_BUILD_DIR")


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
def agent_pair(tmp, checks, **settings):
    """A busy agent whose server lists `checks` and an idle one (the
    baseline), started together; yields ((agent, server), (agent, server))."""
    with ActiveServer(checks=checks) as busy_server, ActiveServer() as idle_server, \
            active_agent(tmp, busy_server, **settings) as busy, active_agent(tmp, idle_server, **settings) as idle:
        yield (busy, busy_server), (idle, idle_server)


@contextlib.contextmanager
def log_agents(tmp, checks, **settings):
    """The busy and idle agents of a log run with BufferSend 1 (and
    `settings`), and the busy agent of KVR_BEFORE_BUILD_DIR when it is set;
    yields ([(agent, server), ...] busy first, then before, then idle, names)."""
    settings = {"BufferSend": LOG_BUFFER_SEND, **settings}
    with contextlib.ExitStack() as stack:
        pair = stack.enter_context(agent_pair(tmp, checks, **settings))
        agents, names = [pair[0]], ["busy agent"]
        if BEFORE_BUILD:
            server = stack.enter_context(ActiveServer(checks=checks))
            before = stack.enter_context(active_agent(tmp, server, program=pathlib.Path(BEFORE_BUILD) / "kavrel_zudora",
                                                      **settings))
            agents.append((before, server))
            names.append("before build")
        agents.append(pair[1])
        names.append("idle agent")
        for _, server in agents:
            server.wait(lambda s: s.requests(), 10)
        yield agents, names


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
    its log does (and waiting while a rotation has renamed it away); each
    line with its own write call, or with `batch` all of them in one."""

    BURST = 0.01

    def __init__(self, path, rate, seconds, batch=False):
        super().__init__(daemon=True)
        self.path, self.rate, self.seconds, self.batch = path, rate, seconds, batch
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
            lines = [f"{i} {time.time():.6f} some text of a usual length for a log line\n".encode()
                     for i in range(self.count, due)]
            self._append([b"".join(lines)] if self.batch else lines)
            self.count = due

    def _append(self, chunks):
        while True:
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
                break
            except FileNotFoundError:
                time.sleep(0.0001)
        try:
            for chunk in chunks:
                os.write(fd, chunk)
        finally:
            os.close(fd)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def received_lines(server, key):
    """(arrival time, value) of every accepted line of `key`, in order."""
    return [(e.time, v["value"]) for e in server.exchanges("agent data") if e.accepted
            for v in e.message["data"] if v["key"] == key]


def parsed_line(value):
    """(number, time written) of a line as the writer wrote it; None for a
    piece of a line."""
    fields = value.split()
    try:
        return int(fields[0]), float(fields[1])
    except (IndexError, ValueError):
        return None


def print_shipping(receptions, seconds, writer, cpu, expected, names):
    """The figures of a log-shipping run: `receptions` holds what each busy
    agent's server received (as received_lines), `expected` the number of
    lines the check could read, `names` names cpu's columns."""
    print(f"{'':24}" + "".join(f"{name:>14}" for name in names))
    print(f"{'lines/s delivered':24}" + "".join(f"{len(r) / seconds:14.1f}" for r in receptions) +
          f"   (writer {writer.count / seconds:.1f})")
    print(f"{'active process CPU %':24}" + "".join(f"{share:14.2f}" for share in cpu.share) +
          "   (target below 0.5)")
    for name, received in zip(names, receptions):
        whole = [(at, line) for at, line in ((at, parsed_line(value)) for at, value in received) if line]
        numbers = [number for _, (number, _) in whole]
        delays = [at - written for at, (_, written) in whole]
        repeated = len(numbers) - len(set(numbers))
        in_order = numbers == sorted(set(numbers))
        print(f"{name}: delivered {len(received)} of {expected} readable lines, {repeated} repeated, "
              f"{len(received) - len(whole)} cut, in order: {in_order}")
        if delays:
            print(f"{name}: write to upload p50 {percentile(delays, 0.5):.3f} s, p99 {percentile(delays, 0.99):.3f} s "
                  f"(target p99 below BufferSend + 1 = {LOG_BUFFER_SEND + 1} s)")


def writer_kind(batch):
    return "all the lines of 10 ms in one write call" if batch else "each line with its own write call"


def bench_logs(tmp, seconds, batch, rate=1000):
    path = tmp / "bench.log"
    path.write_text("")
    key = log_key(path, "", "", "1000")
    with log_agents(tmp, [check(key)]) as (agents, names):
        writer = StampedWriter(path, rate, seconds, batch)
        with CpuWindow(*[active_pid(agent) for agent, _ in agents]) as cpu:
            writer.start()
            writer.join(seconds + 10)
        receptions = []
        for _, server in agents[:-1]:
            server.wait(lambda s: len(s.values(key)) >= writer.count, LOG_BUFFER_SEND + 10)
            receptions.append(received_lines(server, key))
    print(f"log[] shipping, maxlines 1000, delay 1, BufferSend {LOG_BUFFER_SEND}: writer {writer.count} lines "
          f"in {seconds:.0f} s, {writer_kind(batch)}")
    print_shipping(receptions, seconds, writer, cpu, writer.count, names)


MANY_BUFFER_SIZE = 1000


def settled_count(server, want, limit):
    """Waits until `server` holds `want` values, or its count stopped growing
    for 5 s, or `limit` seconds passed; returns the count."""
    deadline, last, since = time.monotonic() + limit, -1, time.monotonic()
    while time.monotonic() < deadline:
        count = len(server.values())
        if count >= want:
            return count
        if count != last:
            last, since = count, time.monotonic()
        elif time.monotonic() - since > 5:
            break
        time.sleep(0.5)
    return len(server.values())


def bench_many(tmp, seconds, batch, files=100, rate=100):
    """100 log[] checks on 100 files, each written at `rate` lines a second.
    The agents have a buffer of MANY_BUFFER_SIZE values: with the default of
    100, the persistent half fills every 50 lines, and 10 000 lines a second
    would take 200 connections a second."""
    paths = [tmp / f"many-{i:03d}.log" for i in range(files)]
    for path in paths:
        path.write_text("")
    keys = [log_key(path, "", "", "1000") for path in paths]
    with log_agents(tmp, [check(key) for key in keys], BufferSize=MANY_BUFFER_SIZE) as (agents, names):
        writers = [StampedWriter(path, rate, seconds, batch) for path in paths]
        with CpuWindow(*[active_pid(agent) for agent, _ in agents]) as cpu:
            for writer in writers:
                writer.start()
            for writer in writers:
                writer.join(seconds + 10)
        written = sum(writer.count for writer in writers)
        lost = []
        for _, server in agents[:-1]:
            settled_count(server, written, 120)
            received = {key: [value for _, value in received_lines(server, key)] for key in keys}
            lost.append(sum(w.count - len(set(received[key])) for w, key in zip(writers, keys)))
        pss = [family_pss_kib(agent) for agent, _ in agents]
    print(f"{files} log[] checks on {files} files, {rate} lines a second each, BufferSend {LOG_BUFFER_SEND}, "
          f"BufferSize {MANY_BUFFER_SIZE}: "
          f"writers {written} lines in {seconds:.0f} s, {writer_kind(batch)}")
    print(f"{'':24}" + "".join(f"{name:>14}" for name in names))
    print(f"{'lines lost':24}" + "".join(f"{n:14d}" for n in lost))
    print(f"{'active process CPU %':24}" + "".join(f"{share:14.2f}" for share in cpu.share) + "   (target below 2)")
    print(f"{'family PSS KiB':24}" + "".join(f"{kib:14d}" for kib in pss) + "   (target below 4096)")


def lines_in(directory):
    return sum(len(path.read_bytes().splitlines()) for path in directory.iterdir())


STRACE_SECONDS = 10


def strace_counts(pid, seconds):
    """Starts `strace -c` on `pid` for `seconds`; returns the process whose
    standard error will hold the summary."""
    return subprocess.Popen(["timeout", "-s", "INT", str(seconds), "strace", "-c", "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def strace_total(summary):
    """The total number of calls in a `strace -c` summary."""
    found = re.search(r"^100\.00\s+\S+\s+(?:\S+\s+)?(\d+)\s+(?:\d+\s+)?total$", summary, re.M)
    return int(found.group(1)) if found else 0


def bench_logrt(tmp, seconds, batch, rate=1000, rotate_every=10, traced=False):
    rotated = RotatedSet(tmp)
    key = f'logrt["{rotated.logs}/{PATTERN}",,,1000]'
    with log_agents(tmp, [check(key)]) as (agents, names), \
            subprocess.Popen(["tail", "-F", "-q", "-n", "+1", str(rotated.log)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) as tail:
        writer = StampedWriter(rotated.log, rate, seconds, batch)
        rotations = 0
        traces = []
        with CpuWindow(*[active_pid(agent) for agent, _ in agents], tail.pid) as cpu:
            writer.start()
            start = time.monotonic()
            if traced:
                # A window of whole seconds inside the run, past its start;
                # the lines shipped in it are counted on the servers, which
                # see them a BufferSend later at both ends.
                time.sleep(1.5)
                traces = [(strace_counts(active_pid(agent), STRACE_SECONDS), server, [len(server.values(key))])
                          for agent, server in agents[:-1]]
                for _, server, counts in traces:
                    threading.Timer(STRACE_SECONDS, lambda s=server, c=counts: c.append(len(s.values(key)))).start()
            while writer.is_alive() and rotations < seconds // rotate_every:
                writer.join(start + (rotations + 1) * rotate_every - time.monotonic())
                if writer.is_alive():
                    rotated.rotate(("rename", "copytruncate")[rotations % 2])
                    rotations += 1
            writer.join(seconds + 10)
        tail.terminate()
        for trace, server, counts in traces:
            summary = trace.communicate()[1]
            shipped = max(1, counts[-1] - counts[0])
            print(summary)
            print(f"system calls {strace_total(summary)} for about {shipped} lines shipped in "
                  f"{STRACE_SECONDS} s: {strace_total(summary) / shipped:.3f} per line")
        # Lines written between the copy and the truncation of a copy and
        # truncate are lost before they reach the disk: the check cannot see
        # them.
        on_disk = lines_in(rotated.logs)
        receptions = []
        for _, server in agents[:-1]:
            server.wait(lambda s: len(s.values(key)) >= on_disk, LOG_BUFFER_SEND + 10)
            receptions.append(received_lines(server, key))
    print(f"logrt[] shipping, maxlines 1000, delay 1, BufferSend {LOG_BUFFER_SEND}: writer {writer.count} lines "
          f"in {seconds:.0f} s, {writer_kind(batch)}, {rotations} rotations (rename and copy and truncate in "
          f"turn), {writer.count - on_disk} lines dropped by copy and truncate before they reached the disk")
    print_shipping(receptions, seconds, writer, cpu, on_disk, names + ["tail -F"])


def written_bytes(pid):
    """Bytes the process handed to write calls of any kind so far."""
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))


def syscalls_in(pid, seconds, names):
    """How many calls of `names` the process makes in `seconds` (strace)."""
    with tempfile.NamedTemporaryFile(mode="r") as out:
        with subprocess.Popen(["strace", "-f", "-qq", "-e", f"trace={names}", "-o", out.name, "-p", str(pid)],
                              stderr=subprocess.DEVNULL) as tracer:
            time.sleep(seconds)
            tracer.terminate()
        return sum(1 for line in open(out.name) if "(" in line)


def bench_spool_steady(tmp, seconds, checks):
    with ActiveServer(checks=checks) as off_server, ActiveServer(checks=checks) as on_server, \
            active_agent(tmp, off_server) as off, \
            active_agent(tmp, on_server, BufferFile=tmp / "steady.buffer") as on:
        for server in (off_server, on_server):
            server.wait(lambda s: len(s.values()) >= 1000, 30)
        time.sleep(BUFFER_SEND + 1)
        # Each agent's window starts half-way between two of its own passes,
        # so that both hold whole passes only.
        starts = [max(stored_at(v) for v in s.values()) + 0.5 for s in (off_server, on_server)]
        time.sleep(max(0.0, max(starts) - time.time()))
        pids = active_pid(off), active_pid(on)
        wrote = [written_bytes(p) for p in pids]
        with CpuWindow(*pids) as cpu:
            time.sleep(seconds)
        wrote = [written_bytes(p) - w for p, w in zip(pids, wrote)]
        trace_seconds = 10
        traced_from = time.time()
        syncs = syscalls_in(pids[1], trace_seconds, "fsync,fdatasync")
        uploads = len([e for e in on_server.exchanges("agent data")
                       if traced_from <= e.time < traced_from + trace_seconds])
        time.sleep(BUFFER_SEND + 2)
        rates = [len([v for v in s.values() if start <= stored_at(v) < start + seconds]) / seconds
                 for s, start in zip((off_server, on_server), starts)]
    print(f"1000 ordinary checks, delay 1, a window of {seconds:.0f} passes, without and with BufferFile")
    print(f"{'':28}{'memory only':>14}{'BufferFile':>14}")
    print(f"{'values/s':28}{rates[0]:14.1f}{rates[1]:14.1f}   (must be 1000)")
    print(f"{'active process CPU %':28}{cpu.share[0]:14.2f}{cpu.share[1]:14.2f}")
    print(f"{'bytes written/value':28}{wrote[0] / seconds / max(rates[0], 1):14.1f}"
          f"{wrote[1] / seconds / max(rates[1], 1):14.1f}   (uploads included in both)")
    print(f"fdatasync/fsync calls over {trace_seconds} s (strace attached): {syncs / trace_seconds:.1f}/s, "
          f"uploads {uploads / trace_seconds:.1f}/s (at most one sync per upload and per second)")
    print(f"the file adds {(wrote[1] - wrote[0]) / seconds / max(rates[1], 1):.1f} bytes per value and "
          f"{cpu.share[1] - cpu.share[0]:+.2f} points of CPU")


def bench_spool_restart(tmp, backlog=100_000, checks_num=10_000):
    """Both agents buffer about `backlog` values while their servers are
    down, are stopped and started again with the servers back."""
    checks = [check("agent.ping", key_orig=f"ping.{i:05d}") for i in range(checks_num)]
    with ActiveServer(checks=checks) as off_server, ActiveServer(checks=checks) as on_server:
        settings = [{}, {"BufferFile": tmp / "restart.buffer", "BufferFileSize": "64M"}]
        servers = off_server, on_server
        with active_agent(tmp, off_server, **settings[0]), active_agent(tmp, on_server, **settings[1]):
            for server in servers:
                server.wait(lambda s: len(s.values()) >= checks_num, 60)
                server.refuse()
            down_at = time.time()
            # The checks of a pass take a while of their own: a margin.
            time.sleep(1.5 * backlog / checks_num)
        stopped_at = time.time()
        for server in servers:
            server.accept()
        started = time.monotonic()
        with active_agent(tmp, off_server, **settings[0]), active_agent(tmp, on_server, **settings[1]):
            def outage(s):
                return len([v for v in s.values() if down_at <= stored_at(v) < stopped_at])
            last, last_change = -1, time.monotonic()
            while time.monotonic() - last_change < 3 and time.monotonic() - started < 300:
                if outage(on_server) != last:
                    last, last_change = outage(on_server), time.monotonic()
                time.sleep(0.2)
            drained = last_change - started
            kept = [outage(s) for s in servers]
    print(f"a restart after an outage of {stopped_at - down_at:.0f} s with {checks_num} checks (delay 1):")
    print(f"{'':28}{'memory only':>14}{'BufferFile':>14}")
    print(f"{'outage values delivered':28}{kept[0]:14d}{kept[1]:14d}")
    print(f"all of the file's values were sent {drained:.1f} s after the start "
          f"({kept[1] / max(drained, 0.001):.0f} values/s beside the {checks_num} values/s the checks add)")


def bench_spool(tmp, seconds):
    checks = [check(MIX[i % len(MIX)], key_orig=f"item.{i:04d}") for i in range(1000)]
    bench_spool_steady(tmp, seconds, checks)
    bench_spool_restart(tmp)


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else None
    batch = len(sys.argv) > 3 and sys.argv[3] == "batch"
    with tempfile.TemporaryDirectory() as tmp:
        if what in ("checks", "all"):
            bench_checks(pathlib.Path(tmp), seconds or 30)
        if what in ("logs", "all"):
            bench_logs(pathlib.Path(tmp), seconds or 60, batch)
        if what in ("logrt", "all"):
            bench_logrt(pathlib.Path(tmp), seconds or 60, batch)
        if what in ("many", "all"):
            bench_many(pathlib.Path(tmp), seconds or 30, batch)
        if what == "strace":
            bench_logrt(pathlib.Path(tmp), seconds or 20, batch, traced=True)
        if what in ("spool", "all"):
            bench_spool(pathlib.Path(tmp), seconds or 30)


if __name__ == "__main__":
    main()
