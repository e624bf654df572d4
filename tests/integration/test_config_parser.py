"""The configuration file parser seen on the real program: every refusal with
its message and exit status, includes of files and directories, nesting,
size suffixes and malformed files."""
import os
import socket

import pytest

from conftest import run_agent

from config_helpers import answers, has_message, stderr_lines, run_test_mode


def test_missing_file_is_fatal_only_in_daemon_mode(tmp_path):
    missing = tmp_path / "none.conf"
    proc = run_test_mode(missing)
    assert proc.returncode == 0
    assert all("config file" not in line for line in stderr_lines(proc))
    proc = run_agent(config=missing)
    assert proc.returncode == 1
    assert has_message(proc, f"cannot open config file [{missing}]: [2] No such file or directory")


@pytest.mark.parametrize("text,message", [
    ("Server=127.0.0.1\n\n# comment\nNoEqualsSign\n",
     'invalid entry [NoEqualsSign] (not following "parameter=value" notation) in config file [%F], line 4'),
    ("server=127.0.0.1\n", "unknown parameter [server] in config file [%F], line 1"),
    ("Timeout=31\n", "wrong value of [Timeout] in config file [%F], line 1"),
    ("Timeout=\n", "wrong value of [Timeout] in config file [%F], line 1"),
    ("BufferSize=10k\n", "wrong value of [BufferSize] in config file [%F], line 1"),
    ("Timeout=1000000000000000000000000000000\n", "wrong value of [Timeout] in config file [%F], line 1"),
    ("Hostname=" + "h" * 2100 + "\n",
     'invalid entry [' + "h" * 62 + '] (not following "parameter=value" notation) in config file [%F], line 2'),
])
def test_line_refusals_exit_1_naming_file_and_line(write_config, text, message):
    path = write_config(text)
    proc = run_test_mode(path)
    assert proc.returncode == 1
    assert has_message(proc, message.replace("%F", str(path))), proc.stderr


def test_binary_garbage_never_crashes(tmp_path):
    path = tmp_path / "garbage.conf"
    path.write_bytes(b"# \0\xff\n\x01\x02\xfe binary\n")
    proc = run_test_mode(path)
    assert proc.returncode == 1
    assert (b'invalid entry [\x01\x02\xfe binary] (not following "parameter=value" notation) in config file [%s], '
            b"line 2" % bytes(path)) in proc.stderr
    path.write_bytes(bytes(range(256)) * 20 + b"\0\0Timeout=5\0\n")
    proc = run_test_mode(path)
    assert proc.returncode == 1
    assert any(f"in config file [{path}], line " in l for l in stderr_lines(proc))


def test_unopenable_included_file_is_fatal(tmp_path, write_config):
    sock_path = tmp_path / "sock"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        proc = run_test_mode(write_config(f"Include={sock_path}\n"))
    finally:
        sock.close()
    assert proc.returncode == 1
    assert has_message(proc, f"cannot open config file [{sock_path}]: [6] No such device or address")


def alias_file(path, name, extra=""):
    path.write_text(f"Alias={name}:agent.ping\n{extra}")
    return path


def test_nesting_reads_ten_levels_and_refuses_the_eleventh(tmp_path):
    files = [tmp_path / f"f{n}.conf" for n in range(1, 12)]
    for n, f in enumerate(files, start=1):
        nxt = f"Include={files[n]}\n" if n < len(files) else ""
        alias_file(f, f"a{n}", nxt)
    assert answers(files[0], "a10") == "[u|1]"
    assert answers(files[0], "a11") == "[m|KVR_NOTSUPPORTED]"
    proc = run_test_mode(files[0])
    assert proc.returncode == 0
    assert has_message(proc, f"Recursion detected! Skipped processing of '{files[10]}'.")


def test_include_loop_is_cut_and_lines_after_it_are_not_read(tmp_path):
    a, b = tmp_path / "a.conf", tmp_path / "b.conf"
    a.write_text(f"Include={b}\nTimeout=99\n")
    b.write_text(f"Include={a}\nTimeout=99\n")
    proc = run_test_mode(a)
    assert proc.returncode == 0, proc.stderr
    assert [l for l in stderr_lines(proc) if l.startswith("Recursion")] == [
        f"Recursion detected! Skipped processing of '{a}'."]


@pytest.mark.parametrize("target", ["{missing}", ""])
def test_failing_include_stops_every_including_file(tmp_path, target):
    missing = tmp_path / "missing.conf"
    mid = alias_file(tmp_path / "mid.conf", "mid", f"Include={target.format(missing=missing)}\n"
                                                   "Alias=mid_after:agent.ping\n")
    main = alias_file(tmp_path / "main.conf", "main", f"Include={mid}\nAlias=main_after:agent.ping\n")
    proc = run_test_mode(main, "main")
    assert proc.returncode == 0
    assert f"{target.format(missing=missing)}: [2] No such file or directory\n\n" in proc.stderr.decode()
    assert answers(main, "mid") == "[u|1]"
    assert answers(main, "mid_after") == "[m|KVR_NOTSUPPORTED]"
    assert answers(main, "main_after") == "[m|KVR_NOTSUPPORTED]"


def test_directory_include_reads_only_regular_files(tmp_path, write_config):
    inc = tmp_path / "inc.d"
    (inc / "sub").mkdir(parents=True)
    alias_file(inc / "a.conf", "dir_a")
    alias_file(inc / "b.conf", "dir_b")
    alias_file(inc / "sub" / "c.conf", "dir_sub")
    os.symlink(tmp_path / "nowhere", inc / "dangling")
    os.mkfifo(inc / "fifo")
    config = write_config(f"Include={inc}\n")
    for key, value in [("dir_a", "[u|1]"), ("dir_b", "[u|1]"), ("dir_sub", "[m|KVR_NOTSUPPORTED]")]:
        assert answers(config, key) == value


def test_included_file_with_fatal_error_names_itself(tmp_path, write_config):
    inc = tmp_path / "inc.conf"
    inc.write_text("# one\nListenPort=80\n")
    proc = run_test_mode(write_config(f"Include={inc}\n"))
    assert proc.returncode == 1
    assert has_message(proc, f"wrong value of [ListenPort] in config file [{inc}], line 2")


@pytest.mark.parametrize("value,accepted", [("10K", True), ("64K", False), ("2G", False), ("10k", False)])
def test_size_suffixes(write_config, value, accepted):
    proc = run_test_mode(write_config(f"BufferSize={value}\n"))
    assert (proc.returncode == 0) == accepted, proc.stderr
