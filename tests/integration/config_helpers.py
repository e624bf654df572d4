"""Helpers of the configuration tests: running the agent in the test mode or
the daemon mode on a configuration and reading its standard error lines."""
import re

from conftest import run_agent


def stderr_lines(proc):
    """The messages of kvr_error lines ("kavrel_zudora [PID]: message")."""
    text = proc.stderr.decode("utf-8", "replace")
    return [m.group(1) for m in re.finditer(r"^kavrel_zudora \[\d+\]: (.*)$", text, re.M)]


def has_message(proc, message):
    return message in stderr_lines(proc)


def run_test_mode(config, key="agent.ping"):
    """Runs -t with `key` on `config`; returns the process."""
    return run_agent("-t", key, config=config)


def answers(config, key):
    """The printed value part of `key` in the test mode ("[u|1]" ...)."""
    out = run_test_mode(config, key).stdout.decode()
    return out.rsplit(" ", 1)[-1].strip()


def daemon_check(config):
    """Starts the daemon mode on a configuration that must be refused by the
    loading checks; returns the process."""
    return run_agent(config=config, timeout=30)
