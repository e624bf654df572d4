"""CPU utilisation answered by the running daemon from its collector's
history, compared with the idle share that this host's own /proc/stat shows
over the same stretch of time while a known load runs."""
import subprocess
import sys
import time

from daemon import running_agent

KEY = "system.cpu.util[all,idle,avg1]"
WINDOW = 10  # seconds between the two host readings
TOLERANCE = 3.0  # percentage points
# The busy process ends by itself, so that no failure can leave it behind.
BUSY = "import time\nend = time.monotonic() + 60\nwhile time.monotonic() < end: pass\n"


def host_ticks():
    """Idle and total ticks of the whole system. The total adds the fields
    that the agent's states cover: user and nice (user), system, irq,
    softirq and steal (system), idle, iowait; guest time is already counted
    inside user and nice."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:9]]
    return fields[3], sum(fields)


def idle_share(first, second):
    return (second[0] - first[0]) * 100.0 / (second[1] - first[1])


def answer_after_next_sample(agent, timeout=3.0):
    """Waits for the collector's next sample, seen as a change of the answer,
    and returns the answer, the host's ticks read right after it and the
    moment it was seen."""
    before = agent.query(KEY)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = agent.query(KEY)
        if now != before:
            return float(now), host_ticks(), time.monotonic()
        time.sleep(0.01)
    raise AssertionError(f"no new sample within {timeout} s\n{agent.log()}")


def test_idle_share_matches_the_host_over_the_same_samples(tmp_path):
    # Fewer than 60 samples are held, so avg1 reaches back to the collector's
    # first sample, taken as the daemon started: the host's first reading is
    # taken right when the daemon is up, and its second right after the sample
    # that ends the agent's window. Both then cover the same WINDOW seconds of
    # a machine whose other load keeps changing.
    busy = subprocess.Popen([sys.executable, "-c", BUSY])
    try:
        with running_agent(tmp_path) as agent:
            first = host_ticks()
            time.sleep(WINDOW)
            value, second, seen = answer_after_next_sample(agent)
            _, _, next_seen = answer_after_next_sample(agent)
    finally:
        busy.kill()
        busy.wait()
    assert abs(value - idle_share(first, second)) <= TOLERANCE
    # One pass plus one second of sleep between samples.
    assert 0.8 <= next_seen - seen <= 1.5
