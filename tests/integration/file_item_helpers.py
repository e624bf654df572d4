"""Helpers of the file item tests: evaluating one key with the real agent in
test mode and reading the typed value it prints."""
import re

from conftest import run_agent

VALUE_RE = re.compile(rb" \[([a-z])\|(.*)\]\n\Z", re.S)


def evaluate(key, config):
    """Returns (type letter, value bytes) printed by `kavrel_zudora -t key`."""
    proc = run_agent("-t", key, config=config)
    assert proc.returncode == 0, proc.stderr
    match = VALUE_RE.search(proc.stdout)
    assert match, proc.stdout
    return match.group(1).decode(), match.group(2)


def value(key, config):
    """The value of a key that must be supported, as text."""
    kind, text = evaluate(key, config)
    assert kind != "m", f"{key}: {text!r}"
    return text.decode("utf-8", "surrogateescape")


def unsupported(key, config):
    return evaluate(key, config) == ("m", b"KVR_NOTSUPPORTED")
