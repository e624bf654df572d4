"""The man pages: each renders without a warning, the configuration page
names every setting of the agent's table and the agent's page every key of
its registry, as the built program has them."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import AGENT, ROOT

MAN = ROOT / "man"
pytestmark = pytest.mark.skipif(shutil.which("man") is None, reason="man-db is not installed")


def render(page):
    proc = subprocess.run(["man", "--warnings", "--nh", "--nj", "-l", "-P", "cat", str(MAN / page)],
                          capture_output=True, text=True, env={"MANWIDTH": "200", "PATH": "/usr/bin:/bin"},
                          timeout=60)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    return proc.stdout


def settings():
    """The names of the rows of the configuration table."""
    source = (ROOT / "src" / "kavrel_agent" / "agent_conf.cpp").read_text()
    names = re.findall(r'^\s*\{"(\w+)", &CONFIG_|^\s*\{"(\w+)", &\w+, CFG_TYPE', source, re.M)
    return sorted({a or b for a, b in names})


def registry_keys(tmp_path):
    """The keys that -p prints: the first word of each record line. The DNS
    keys would ask the host's resolvers, so the run gets a resolv.conf of its
    own that names no server that answers."""
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.254\noptions timeout:1 attempts:1\n")
    script = f'mount --bind "{resolv}" /etc/resolv.conf && exec "{AGENT}" -c /dev/null -p'
    # A user other than root mounts inside a user namespace of its own.
    unshare = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-r", "-m"]
    proc = subprocess.run(unshare + ["sh", "-c", script], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    keys = re.findall(rb"^([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)*)(?:\[[^\n]*?\])? +\[[udstm]\|", proc.stdout, re.M)
    return sorted({k.decode() for k in keys})


def mentions(text, name):
    """`name` as a whole key: net.dns is not found inside net.dns.record."""
    return re.search(rf"(?<![\w.]){re.escape(name)}(?![\w]|\.\w)", text) is not None


def test_every_setting_is_in_the_configuration_page():
    text = render("kavrel_zudora.conf.5")
    names = settings()
    assert "Timeout" in names and "UserParameter" in names
    # Each as the head of its entry, "Name=value".
    assert [n for n in names if not re.search(rf"(?<![\w.]){n}=", text)] == []


@pytest.mark.skipif(shutil.which("unshare") is None, reason="unshare is not installed")
def test_every_registry_key_is_in_the_agent_page(tmp_path):
    text = render("kavrel_zudora.8")
    keys = registry_keys(tmp_path)
    assert "agent.ping" in keys and "vfs.file.regexp" in keys
    assert [k for k in keys if not mentions(text, k)] == []


def test_every_option_is_in_the_agent_page():
    text = render("kavrel_zudora.8")
    for option in ["-c, --config", "-p, --print", "-t, --test", "-h, --help", "-V, --version"]:
        assert option in text


def test_psprobe_page_renders():
    assert "Could not compile regex" in render("psprobe.1")
