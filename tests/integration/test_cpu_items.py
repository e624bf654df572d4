"""CPU and system items compared with what this host itself reports, each
asked both ways: through the program's test mode and from the running
daemon's listener."""
import os
import re
import subprocess
import time

import pytest

from conftest import run_agent
from daemon import running_agent

VALUE = re.compile(rb"\[(\w)\|(.*)\]\s*$")


def foreground_value(key, config):
    proc = run_agent("-t", key, config=config)
    assert proc.returncode == 0, proc.stderr
    match = VALUE.search(proc.stdout.strip())
    assert match, proc.stdout
    return match.group(2).decode()


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    with running_agent(tmp_path_factory.mktemp("cpu-items")) as agent:
        yield agent


@pytest.fixture(params=["test mode", "daemon"])
def value_of(request, write_config):
    """The answer text for one key, from the way the parameter names."""
    if request.param == "daemon":
        return request.getfixturevalue("daemon").query
    config = write_config("")
    return lambda key: foreground_value(key, config)


def btime():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise AssertionError("no btime in /proc/stat")


def nproc(*options):
    return int(subprocess.run(["nproc", *options], capture_output=True, check=True).stdout)


def test_processor_counts(value_of):
    assert int(value_of("system.cpu.num")) == os.sysconf("SC_NPROCESSORS_ONLN") == nproc()
    assert int(value_of("system.cpu.num[max]")) == os.sysconf("SC_NPROCESSORS_CONF") == nproc("--all")
    assert value_of("system.cpu.num[online,x]") == "KVR_NOTSUPPORTED"


def test_boot_time_and_uptime(value_of):
    assert int(value_of("system.boottime")) == btime()
    with open("/proc/uptime") as f:
        host_uptime = float(f.read().split()[0])
    assert abs(int(value_of("system.uptime")) - host_uptime) <= 2


def test_load_average(value_of):
    ours = float(value_of("system.cpu.load[all,avg1]"))
    assert abs(ours - os.getloadavg()[0]) <= 0.05


def test_kernel_counters_grow(value_of):
    with open("/proc/sys/kernel/pid_max") as f:
        assert int(value_of("kernel.maxproc")) == int(f.read())
    first = int(value_of("system.cpu.switches"))
    time.sleep(0.2)
    assert int(value_of("system.cpu.switches")) > first
    assert int(value_of("system.cpu.intr")) > 0


def test_utilisation_needs_the_collector(write_config):
    assert foreground_value("system.cpu.util[all,idle]", write_config("")) == "KVR_NOTSUPPORTED"
