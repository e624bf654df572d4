"""The vfs.file items on the real agent in test mode, against files made in a
temporary directory and against the coreutils md5sum and cksum."""
import os
import subprocess

import pytest

from daemon import running_agent
from file_item_helpers import evaluate, unsupported, value


@pytest.fixture
def config(write_config):
    # A generous time limit, so that the sanitizer build gets through 50 MB.
    return write_config("Hostname=test\nTimeout=30\n")


def make(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 20))
            f.write(chunk)
            left -= len(chunk)
    return path


@pytest.mark.parametrize("size", [0, 1, 16383, 16384, 16385, 50 * 1024 * 1024])
def test_checksums_equal_coreutils(tmp_path, config, size):
    path = random_file(tmp_path / f"data{size}", size)
    cksum = subprocess.run(["cksum", str(path)], capture_output=True, check=True).stdout.split()[0].decode()
    md5 = subprocess.run(["md5sum", str(path)], capture_output=True, check=True).stdout.split()[0].decode()
    assert value(f"vfs.file.cksum[{path}]", config) == cksum
    assert value(f"vfs.file.md5sum[{path}]", config) == md5


def test_size_time_exists(tmp_path, config):
    path = make(tmp_path, "f", b"12345")
    os.utime(path, (1000000000, 1200000000))
    st = os.stat(path)
    cases = {
        f"vfs.file.size[{path}]": "5",
        f"vfs.file.time[{path}]": "1200000000",
        f"vfs.file.time[{path},modify]": "1200000000",
        f"vfs.file.time[{path},access]": "1000000000",
        f"vfs.file.time[{path},change]": str(int(st.st_ctime)),
        f"vfs.file.exists[{path}]": "1",
        f"vfs.file.exists[{tmp_path}]": "0",
        f"vfs.file.exists[{tmp_path}/missing]": "0",
        "vfs.file.exists[/dev/null]": "0",
    }
    for key, expected in cases.items():
        assert value(key, config) == expected, key


def test_refusals(tmp_path, config):
    path = make(tmp_path, "f", b"x\n")
    keys = [
        f"vfs.file.time[{path},ACCESS]",
        f"vfs.file.time[{path},birth]",
        f"vfs.file.size[{tmp_path}/missing]",
        f"vfs.file.size[{path},extra]",
        f"vfs.file.exists[{path},extra]",
        f"vfs.file.contents[{path},,extra]",
        f"vfs.file.regexp[{path},x,,extra]",
        f"vfs.file.md5sum[{tmp_path}]",
        f"vfs.file.cksum[{tmp_path}]",
        f"vfs.file.md5sum[{tmp_path}/missing]",
        f"vfs.file.contents[{tmp_path}]",
        f"vfs.file.regexp[{tmp_path},x]",
        f"vfs.file.regmatch[{tmp_path}/missing,x]",
        "vfs.file.size[]",
    ]
    for key in keys:
        assert unsupported(key, config), key


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file(tmp_path, config):
    path = make(tmp_path, "secret", b"x\n")
    path.chmod(0)
    for item in ("contents", "md5sum", "cksum"):
        assert unsupported(f"vfs.file.{item}[{path}]", config), item
    assert unsupported(f"vfs.file.regexp[{path},x]", config)


def test_contents(tmp_path, config):
    cases = [
        (b"", "EOF"),
        (b"\r\n", "EOF"),
        (b"one\ntwo\r\n\r\n", "one\ntwo"),
        (b"no line end", "no line end"),
        (b"a" * 65536, "a" * 65536),
    ]
    for i, (data, expected) in enumerate(cases):
        path = make(tmp_path, f"c{i}", data)
        assert value(f"vfs.file.contents[{path}]", config) == expected, data[:20]
    assert unsupported(f"vfs.file.contents[{make(tmp_path, 'big', b'a' * 65537)}]", config)


def test_contents_in_encodings(tmp_path, config):
    text = "caf\u00e9\nline two\n"
    for encoding in ("utf-16le", "utf-16be", "utf-32le"):
        path = make(tmp_path, encoding, text.encode(encoding))
        assert value(f"vfs.file.contents[{path},{encoding}]", config) == text.rstrip("\n"), encoding
    latin = make(tmp_path, "latin", "na\u00efve\n".encode("latin-1"))
    assert value(f"vfs.file.contents[{latin},iso-8859-1]", config) == "na\u00efve"
    # An unknown encoding passes the bytes through.
    assert value(f"vfs.file.contents[{latin},no-such-encoding]", config) == "na\udcefve"


def test_regexp_and_regmatch(tmp_path, config):
    path = make(tmp_path, "log", b"start\nerror: disk 1   \r\nerror: disk 2\nend")
    cases = [
        ("error: disk [0-9]", "s", "error: disk 1", "1"),
        ("^end$", "s", "end", "1"),
        ("missing", "s", "EOF", "0"),
        ("(", "s", "EOF", "0"),
    ]
    for pattern, kind, line, matched in cases:
        assert evaluate(f'vfs.file.regexp[{path},"{pattern}"]', config) == (kind, line.encode()), pattern
        assert value(f'vfs.file.regmatch[{path},"{pattern}"]', config) == matched, pattern


def test_regexp_in_utf16_and_binary(tmp_path, config):
    path = make(tmp_path, "wide", "first\nsecond match\n".encode("utf-16le"))
    assert value(f"vfs.file.regexp[{path},match,UTF-16LE]", config) == "second match"
    binary = make(tmp_path, "bin", bytes(range(256)) * 64)
    assert evaluate(f"vfs.file.regmatch[{binary},zzz]", config) == ("u", b"0")
    assert evaluate(f"vfs.file.regexp[{binary},zzz]", config) == ("s", b"EOF")


def test_fifo_without_writer_does_not_hold_the_listener(tmp_path):
    # Opening a FIFO that nobody writes to must not block: with a single
    # listener, a blocked open would leave every later request unanswered.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with running_agent(tmp_path, Timeout=3, StartAgents=1) as agent:
        for item in ("contents", "md5sum", "cksum"):
            agent.query(f"vfs.file.{item}[{fifo}]", timeout=10)
        agent.query(f"vfs.file.regexp[{fifo},x]", timeout=10)
        assert agent.query("agent.ping", timeout=10) == "1"
