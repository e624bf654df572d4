"""CPU and system items evaluated by the real program in its test mode,
compared with what this host itself reports."""
import os
import re
import subprocess
import time

from conftest import run_agent

VALUE = re.compile(rb"\[(\w)\|(.*)\]\s*$")


def value_of(key, config):
    proc = run_agent("-t", key, config=config)
    assert proc.returncode == 0, proc.stderr
    match = VALUE.search(proc.stdout.strip())
    assert match, proc.stdout
    return match.group(2).decode()


def btime():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise AssertionError("no btime in /proc/stat")


def test_processor_counts(write_config):
    config = write_config("")
    nproc = subprocess.run(["nproc", "--all"], capture_output=True, check=True).stdout
    assert int(value_of("system.cpu.num", config)) == os.sysconf("SC_NPROCESSORS_ONLN") == int(nproc)
    assert int(value_of("system.cpu.num[max]", config)) == os.sysconf("SC_NPROCESSORS_CONF")
    assert value_of("system.cpu.num[online,x]", config) == "KVR_NOTSUPPORTED"


def test_boot_time_and_uptime(write_config):
    config = write_config("")
    assert int(value_of("system.boottime", config)) == btime()
    with open("/proc/uptime") as f:
        host_uptime = float(f.read().split()[0])
    assert abs(int(value_of("system.uptime", config)) - host_uptime) <= 2


def test_load_average(write_config):
    config = write_config("")
    ours = float(value_of("system.cpu.load[all,avg1]", config))
    assert abs(ours - os.getloadavg()[0]) <= 0.05


def test_utilisation_needs_the_collector(write_config):
    config = write_config("")
    assert value_of("system.cpu.util[all,idle]", config) == "KVR_NOTSUPPORTED"


def test_kernel_counters_grow(write_config):
    config = write_config("")
    with open("/proc/sys/kernel/pid_max") as f:
        assert int(value_of("kernel.maxproc", config)) == int(f.read())
    first = int(value_of("system.cpu.switches", config))
    time.sleep(0.2)
    assert int(value_of("system.cpu.switches", config)) > first
    assert int(value_of("system.cpu.intr", config)) > 0
