"""The golden end-to-end run: the real daemon reads /proc and /sys from a
fixture tree, every key of the print mode that reads the platform layer (and
the same keys with the fixture's own device, interface and process names) is
asked over TCP, and the answers are compared with tests/fixtures/golden.json.

Regenerate the file after a deliberate change of an answer with
KVR_GOLDEN_REGENERATE=1 and review its diff."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, ROOT
from daemon import running_agent

FIXTURES = ROOT / "tests" / "fixtures"
GOLDEN = FIXTURES / "golden.json"
FIXTURE_AGENT = BUILD_DIR / "kavrel_zudora_fixture"

# Keys of the print mode whose answer comes from outside the fixture tree,
# with what they read instead.
OUTSIDE_THE_TREE = {
    "agent.hostname": "the host's name",
    "system.hostname": "the host's name",
    "system.uname": "the running kernel",
    "system.localtime": "the clock",
    "system.uptime": "the clock against the tree's boot time",
    "system.users.num": "the host's login records",
    "system.cpu.load": "the host's load averages",
    "system.cpu.num": "the host's processor count",
    "system.cpu.util": "the collector's samples, which depend on their timing",
    "system.run": "a command",
    "vfs.file.size": "a file of the host",
    "vfs.file.time": "a file of the host",
    "vfs.file.exists": "a file of the host",
    "vfs.file.contents": "a file of the host",
    "vfs.file.regexp": "a file of the host",
    "vfs.file.regmatch": "a file of the host",
    "vfs.file.md5sum": "a file of the host",
    "vfs.file.cksum": "a file of the host",
    "vfs.fs.size": "the host's file systems",
    "vfs.fs.inode": "the host's file systems",
    "vm.memory.size": "the host's page counts",
    "net.if.discovery": "the host's interfaces",
    "web.page.get": "the network",
    "web.page.perf": "the network",
    "web.page.regexp": "the network",
    "net.dns": "the network",
    "net.dns.record": "the network",
    "net.tcp.dns": "the network",
    "net.tcp.dns.query": "the network",
    "net.tcp.port": "the network",
    "net.tcp.service": "the network",
    "net.tcp.service.perf": "the network",
}

# The print mode's parameters name Solaris devices; these name the tree's.
TREE_KEYS = [
    "net.if.in[lo]", "net.if.in[eth0,packets]", "net.if.out[eth0,errors]", "net.if.total[lo,bytes]",
    "net.if.collisions[eth0]", "vfs.dev.read[sda,operations]", "vfs.dev.read[,bytes]",
    "vfs.dev.write[vda,bytes]", "vfs.dev.write[all,operations]", "proc.num[]", "proc.num[,,zomb]",
    "proc.num[my (odd) name]", "proc.mem[,root]", "system.swap.in[,pages]", "system.swap.out[all]",
    "system.swap.size[,total]", "system.swap.size[,pfree]", "net.tcp.listen[22]", "net.udp.listen[53]",
]


def print_mode_keys():
    """The keys that the print mode evaluates, read from its output. The
    print mode resolves names, so it runs with a resolver of its own that
    points at this machine."""
    resolv = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"kvr_golden_resolv_{os.getpid()}"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    try:
        out = subprocess.run(
            ["unshare", "-m", "sh", "-c", f'mount --bind "{resolv}" /etc/resolv.conf && exec "$0" -p',
             str(BUILD_DIR / "kavrel_zudora")], capture_output=True, timeout=120, check=True).stdout.decode()
    finally:
        resolv.unlink()
    keys = []
    for line in out.splitlines():
        # A key line starts in the first column and carries its value tag.
        if line[:1].isalpha() and " [" in line:
            keys.append(line.split(" [")[0].rstrip())
    return keys


def in_tree(key):
    return key.split("[")[0] not in OUTSIDE_THE_TREE


@pytest.fixture
def fixture_root(tmp_path):
    root = tmp_path / "root"
    shutil.copytree(FIXTURES / "kstat", root)
    shutil.copytree(FIXTURES / "platform_proc", root, dirs_exist_ok=True)
    return root


def test_answers_match_the_golden_file(tmp_path, fixture_root, monkeypatch):
    assert FIXTURE_AGENT.exists(), f"{FIXTURE_AGENT} is not built"
    keys = [k for k in print_mode_keys() if in_tree(k)] + TREE_KEYS
    monkeypatch.setenv("KVR_FIXTURE_ROOT", str(fixture_root))
    with running_agent(tmp_path, program=FIXTURE_AGENT) as agent:
        answers = {key: agent.query(key) for key in keys}
    if os.environ.get("KVR_GOLDEN_REGENERATE") == "1":
        GOLDEN.write_text(json.dumps(answers, indent=1, ensure_ascii=False) + "\n")
        pytest.skip(f"regenerated {GOLDEN}")
    assert answers == json.loads(GOLDEN.read_text())
