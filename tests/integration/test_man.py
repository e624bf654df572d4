"""The man pages: each renders without a warning, the configuration page
describes every row of the agent's settings table (in its order, with its
range and default) and the agent's page every key of its registry, as the
built program has them."""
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
    """The rows of the settings table: (type, parameter, default or None,
    range or None), in the table's order."""
    source = (ROOT / "src" / "libs" / "kvrcommon" / "settings.cpp").read_text()
    rows = []
    for kind, name, rest in re.findall(r'^\s*kvr_(integer|text|text_list)_setting\("(\w+)", &\w+(.*)\),$',
                                       source, re.M):
        args = [a.strip() for a in rest.split(",")[1:]]
        if kind == "integer":
            rows.append((kind, name, args[0], (args[1], args[2])))
        else:
            rows.append((kind, name, args[0].strip('"') if args else None, None))
    return rows


def entries(text):
    """The configuration page's parameter entries: name -> the entry's text
    (its "Name=..." head and the paragraph under it), in the page's order."""
    section = text[text.index("PARAMETERS"):]
    found = re.findall(r"^ {7}(\w+)=.*\n((?: {14}.*\n)*)", section, re.M)
    return {name: " ".join(body.split()) for name, body in found}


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


def test_configuration_page_describes_each_row_of_the_settings_table():
    page = entries(render("kavrel_zudora.conf.5"))
    rows = settings()
    names = [name for _, name, _, _ in rows]
    assert "Timeout" in names and "UserParameter" in names
    assert list(page) == names
    # The page states each integer's range and default, and each text default.
    stated = {name: f"[{r[0]}-{r[1]}, {default}]" if kind == "integer" else f"Default: {default}."
              for kind, name, default, r in rows if default is not None}
    assert {n: s for n, s in stated.items() if s not in page[n]} == {}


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
