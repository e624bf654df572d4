"""File system and disk items of the running daemon against df, the mount
table and the disk statistics of this host."""
import json
import os
import re

import pytest

from platform_items import command_output

MB = 1024 * 1024


def df_bytes(path):
    size, used, avail = command_output("df", "-B1", "--output=size,used,avail", path).split("\n")[1].split()
    return int(size), int(used), int(avail)


def df_inodes(path):
    return int(command_output("df", "--output=itotal", path).split("\n")[1])


def test_size_of_root_matches_df(items):
    size, used, avail = df_bytes("/")
    assert items.number("vfs.fs.size[/,total]") == size
    assert items.number("vfs.fs.size[/]") == size
    assert abs(items.number("vfs.fs.size[/,used]") - used) <= MB
    assert abs(items.number("vfs.fs.size[/,free]") - avail) <= MB


def test_percentages_leave_out_the_reserve(items):
    pfree = items.number("vfs.fs.size[/,pfree]")
    pused = items.number("vfs.fs.size[/,pused]")
    assert abs(pfree + pused - 100) < 0.01
    size, used, avail = df_bytes("/")
    assert used + avail <= size


def test_inodes_of_root_match_df(items):
    total = df_inodes("/")
    assert items.number("vfs.fs.inode[/,total]") == total
    assert items.number("vfs.fs.inode[/]") == total
    free = items.number("vfs.fs.inode[/,free]")
    used = items.number("vfs.fs.inode[/,used]")
    assert abs(free + used - total) <= 1000
    if total:
        assert abs(items.number("vfs.fs.inode[/,pfree]") + items.number("vfs.fs.inode[/,pused]") - 100) < 0.1


def test_long_mode_word_answers_total(items):
    assert items.number("vfs.fs.size[/,totalfree]") == df_bytes("/")[0]


def test_path_with_comma_works_for_size_but_not_for_inodes(items, tmp_path):
    odd = tmp_path / "a,b"
    odd.mkdir()
    assert items.number(f'vfs.fs.size["{odd}",total]') == df_bytes(str(odd))[0]
    assert items.fails(f'vfs.fs.inode["{odd}",total]')


@pytest.mark.parametrize("key", [
    "vfs.fs.size[/no/such/path,total]",
    "vfs.fs.size[/,free,x]",
    "vfs.fs.size[/,Free]",
    "vfs.fs.size",
    "vfs.fs.inode[/no/such/path]",
    "vfs.fs.size[/" + "x" * 2020 + ",total]",
    "vfs.fs.inode[/" + "x" * 2020 + "]",
    "vfs.fs.inode[/,half]",
    "vfs.fs.inode[/,free,x]",
])
def test_bad_requests_fail(items, key):
    assert items.fails(key)


def mount_points():
    def decode(field):
        return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)
    with open("/proc/self/mounts") as f:
        return [(decode(line.split()[1]), line.split()[2]) for line in f if line.strip()]


def test_discovery_lists_the_mount_table_as_json(items):
    doc = json.loads(items.ask("vfs.fs.discovery"))
    assert list(doc) == ["data"]
    listed = [(e["{#FSNAME}"], e["{#FSTYPE}"]) for e in doc["data"]]
    assert listed == mount_points()
    assert all(list(e) == ["{#FSNAME}", "{#FSTYPE}"] for e in doc["data"])


def whole_disk_sums():
    """Read operations, read bytes, write operations and write bytes summed
    over the whole disks of /proc/diskstats."""
    sums = [0, 0, 0, 0]
    with open("/proc/diskstats") as f:
        for line in f:
            fields = line.split()
            name = fields[2]
            if not os.path.exists(f"/sys/block/{name}") or re.match(r"(loop|ram|zram)\d", name):
                continue
            sums = [a + b for a, b in zip(sums, (int(fields[3]), int(fields[5]) * 512,
                                                   int(fields[7]), int(fields[9]) * 512))]
    return sums


def test_disk_counters_agree_with_diskstats_and_grow(items, tmp_path):
    before = whole_disk_sums()
    reads = items.number("vfs.dev.read[,operations]")
    writes = items.number("vfs.dev.write[all,operations]")
    written = items.number("vfs.dev.write")
    after = whole_disk_sums()
    assert before[0] <= reads <= after[0]
    assert before[2] <= writes <= after[2]
    assert before[3] <= written <= after[3]
    assert items.number("vfs.dev.read") >= before[1]
    data = tmp_path / "payload"
    with open(data, "wb") as f:
        f.write(os.urandom(4 * 1024 * 1024))
        f.flush()
        os.fsync(f.fileno())
    os.sync()
    if whole_disk_sums()[3] == after[3]:
        pytest.skip("the temporary directory is not on a disk")
    assert items.number("vfs.dev.write") > written
    assert items.number("vfs.dev.write[,operations]") > writes


def test_named_disk_and_bad_disk_requests(items):
    disks = [d for d in os.listdir("/sys/block") if not re.match(r"(loop|ram|zram)\d", d)]
    if disks:
        with open("/proc/diskstats") as f:
            ops = {l.split()[2]: int(l.split()[3]) for l in f}
        assert items.number(f"vfs.dev.read[{disks[0]},operations]") >= ops[disks[0]]
    for key in ("vfs.dev.write[lo]", "vfs.dev.read[no_such_disk]", "vfs.dev.read[,blocks]",
                "vfs.dev.read[,bytes,x]", "vfs.dev.write[" + "d" * 2032 + "]", "vfs.dev.write[" + "d" * 2047 + "]"):
        assert items.fails(key), key
    assert items.number("vfs.dev.read[all,bytesandmorebytes]") >= 0
