"""Memory and swap items of the running daemon against /proc/meminfo of this
host."""
import os

import pytest



PAGE = os.sysconf("SC_PAGESIZE")


def meminfo_kb(name):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def test_total_is_physical_memory_within_one_page(items):
    assert abs(items.number("vm.memory.size[total]") - meminfo_kb("MemTotal") * 1024) <= PAGE
    assert abs(items.number("vm.memory.size") - meminfo_kb("MemTotal") * 1024) <= PAGE


def near(value, figure_kb, total):
    """Memory figures move while the test runs: within 2% of the memory."""
    return abs(value - figure_kb * 1024) <= total * 0.02


def test_free_is_memfree_and_available_the_kernels_estimate(items):
    total = items.number("vm.memory.size[total]")
    assert near(items.number("vm.memory.size[free]"), meminfo_kb("MemFree"), total)
    assert near(items.number("vm.memory.size[available]"), meminfo_kb("MemAvailable"), total)
    used = items.number("vm.memory.size[used]")
    assert near(used, meminfo_kb("MemTotal") - meminfo_kb("MemFree"), total)


def test_percentages_of_used_and_available(items):
    mem_total = meminfo_kb("MemTotal")
    pused = items.number("vm.memory.size[pused]")
    pavailable = items.number("vm.memory.size[pavailable]")
    assert abs(pused - 100 * (mem_total - meminfo_kb("MemFree")) / mem_total) < 2
    assert abs(pavailable - 100 * meminfo_kb("MemAvailable") / mem_total) < 2


def test_swap_space_from_meminfo(items):
    total = meminfo_kb("SwapTotal") * 1024
    assert abs(items.number("system.swap.size[,total]") - total) <= PAGE
    assert abs(items.number("system.swap.size[all,total]") - total) <= PAGE
    free = items.number("system.swap.size")
    assert 0 <= free <= total
    if total == 0:
        assert items.fails("system.swap.size[,pused]")
        assert items.fails("system.swap.size[,pfree]")
    else:
        assert abs(items.number("system.swap.size[,pused]") + items.number("system.swap.size[,pfree]") - 100) < 2


@pytest.mark.parametrize("key", [
    "vm.memory.size[total,free]",
    "vm.memory.size[Total]",
    "vm.memory.size[shared]",
    "system.swap.size[,used]",
    "system.swap.size[/dev/sda2,free]",
    "system.swap.size[all,free,x]",
])
def test_bad_requests_fail(items, key):
    assert items.fails(key)


def vmstat(name):
    with open("/proc/vmstat") as f:
        for line in f:
            if line.startswith(name + " "):
                return int(line.split()[1])
    return 0


def test_swap_activity_from_vmstat(items):
    assert items.number("system.swap.in") >= vmstat("pswpin")
    assert items.number("system.swap.in[all,pages]") >= vmstat("pswpin")
    assert items.number("system.swap.out[,count]") >= vmstat("pswpout")
    assert items.number("system.swap.out[all,pages]") >= vmstat("pswpout")


@pytest.mark.parametrize("key", [
    "system.swap.in[/dev/sda2]", "system.swap.out[sda]", "system.swap.in[,bytes]", "system.swap.out[all,count,x]",
])
def test_bad_swap_activity_requests_fail(items, key):
    assert items.fails(key)
