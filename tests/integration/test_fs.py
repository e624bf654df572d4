"""File system items against df and the mount table of this host."""
import pytest

from platform_items import ask, ask_number, command_output, fails

MB = 1024 * 1024


def df_bytes(path):
    size, used, avail = command_output("df", "-B1", "--output=size,used,avail", path).split("\n")[1].split()
    return int(size), int(used), int(avail)


def df_inodes(path):
    return int(command_output("df", "--output=itotal", path).split("\n")[1])


def test_size_of_root_matches_df():
    size, used, avail = df_bytes("/")
    assert ask_number("vfs.fs.size[/,total]") == size
    assert ask_number("vfs.fs.size[/]") == size
    assert abs(ask_number("vfs.fs.size[/,used]") - used) <= MB
    assert abs(ask_number("vfs.fs.size[/,free]") - avail) <= MB


def test_percentages_leave_out_the_reserve():
    pfree = ask_number("vfs.fs.size[/,pfree]")
    pused = ask_number("vfs.fs.size[/,pused]")
    assert abs(pfree + pused - 100) < 0.01
    size, used, avail = df_bytes("/")
    assert used + avail <= size


def test_inodes_of_root_match_df():
    total = df_inodes("/")
    assert ask_number("vfs.fs.inode[/,total]") == total
    assert ask_number("vfs.fs.inode[/]") == total
    free = ask_number("vfs.fs.inode[/,free]")
    used = ask_number("vfs.fs.inode[/,used]")
    assert abs(free + used - total) <= 1000
    if total:
        assert abs(ask_number("vfs.fs.inode[/,pfree]") + ask_number("vfs.fs.inode[/,pused]") - 100) < 0.1


def test_long_mode_word_answers_total():
    assert ask_number("vfs.fs.size[/,totalfree]") == df_bytes("/")[0]


def test_path_with_comma_works_for_size_but_not_for_inodes(tmp_path):
    odd = tmp_path / "a,b"
    odd.mkdir()
    assert ask_number(f'vfs.fs.size["{odd}",total]') == df_bytes(str(odd))[0]
    assert fails(f'vfs.fs.inode["{odd}",total]')


@pytest.mark.parametrize("key", [
    "vfs.fs.size[/no/such/path,total]",
    "vfs.fs.size[/,free,x]",
    "vfs.fs.size[/,Free]",
    "vfs.fs.size",
    "vfs.fs.inode[/no/such/path]",
    "vfs.fs.inode[/,half]",
    "vfs.fs.inode[/,free,x]",
])
def test_bad_requests_fail(key):
    assert fails(key)
