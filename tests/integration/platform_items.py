"""Asking the agent for platform items and reading its answers, shared by
the memory, file system, network and process tests.

The tests ask a running daemon (the module-scoped `items` fixture of
conftest yields one `Items` per test module); the few tests that are about
the foreground mode itself use `ask_foreground`."""
import contextlib
import re
import subprocess
import uuid

from conftest import AGENT
from daemon import alive, running_agent

NOTSUPPORTED = "KVR_NOTSUPPORTED"
_ANSWER = re.compile(rb"\[(\w)\|(.*)\]\s*$", re.S)


def _value(text):
    return float(text) if "." in text else int(text)


class Items:
    """The platform items of one running daemon. `name` is the short name
    that all of the daemon's processes bear."""

    def __init__(self, agent, name):
        self.agent = agent
        self.name = name

    def processes(self):
        return [self.agent.pid] + self.agent.workers

    def ask(self, key):
        """The daemon's answer to `key`, or None when it reports the key as
        not supported. A crash while evaluating would take the daemon down,
        so every answer also asserts that all of its processes still run."""
        text = self.agent.query(key, timeout=30)
        assert all(alive(pid) for pid in self.processes()), f"{key} took the daemon down\n{self.agent.log()}"
        assert text != "", f"no answer to {key}"
        return None if text == NOTSUPPORTED else text

    def number(self, key):
        text = self.ask(key)
        assert text is not None, f"{key} is not supported"
        return _value(text)

    def fails(self, key):
        return self.ask(key) is None


@contextlib.contextmanager
def daemon_items(directory):
    """Runs the daemon through a link with a unique short name, so that the
    process tests can tell its processes from those of other test runs (the
    daemon's titles replace its command line, config path included)."""
    name = "kvr" + uuid.uuid4().hex[:12]
    link = directory / name
    link.symlink_to(AGENT.resolve())
    with running_agent(directory, program=link) as agent:
        yield Items(agent, name)


def foreground_number(key):
    """Evaluates `key` with the agent's test mode; returns the answer as a
    number, or None when the agent reports the key as not supported. The
    program is started by its bare name, so that its command line holds the
    whole key within the first 79 characters."""
    out = subprocess.run(["kavrel_zudora", "-t", key], executable=AGENT, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    m = _ANSWER.search(out.stdout)
    assert m, out.stdout
    kind, text = m.group(1).decode(), m.group(2).decode()
    if kind == "m" and text == NOTSUPPORTED:
        return None
    return _value(text)


def command_output(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout
