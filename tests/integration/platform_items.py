"""Asking the agent for one platform item and reading its answer, shared by
the memory, file system, network and process tests."""
import re
import subprocess

from conftest import run_agent

_ANSWER = re.compile(rb"\[(\w)\|(.*)\]\s*$", re.S)


def ask(key):
    """Evaluates `key` with the agent's test mode; returns the answer text,
    or None when the agent reports the key as not supported."""
    out = run_agent("-t", key, timeout=60)
    assert out.returncode == 0, out.stderr
    m = _ANSWER.search(out.stdout)
    assert m, out.stdout
    kind, text = m.group(1).decode(), m.group(2).decode()
    if kind == "m" and text == "KVR_NOTSUPPORTED":
        return None
    return text


def ask_number(key):
    text = ask(key)
    assert text is not None, f"{key} is not supported"
    return float(text) if "." in text else int(text)


def fails(key):
    return ask(key) is None


def command_output(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout
