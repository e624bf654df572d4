"""Shared fixtures of the black-box tests: where the built programs are and
how to run them. KVR_BUILD_DIR selects the build (default: build/)."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KVR_BUILD_DIR", ROOT / "build"))
AGENT = BUILD_DIR / "kavrel_zudora"
PSPROBE = BUILD_DIR / "psprobe"


def run_agent(*args, config=None, timeout=60, **kwargs):
    """Runs kavrel_zudora in the foreground with the given arguments and
    returns the CompletedProcess (stdout and stderr as bytes). `config`, when
    given, is the path passed with -c."""
    argv = [str(AGENT)]
    if config is not None:
        argv += ["-c", str(config)]
    argv += [str(a) for a in args]
    return subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)


@pytest.fixture
def agent_bin():
    assert AGENT.exists(), f"{AGENT} is not built"
    return AGENT


@pytest.fixture
def write_config(tmp_path):
    """Returns a function that writes a configuration file from its lines and
    returns its path."""
    def write(text, name="kavrel_zudora.conf"):
        path = tmp_path / name
        path.write_text(text)
        return path
    return write


@pytest.fixture(scope="module")
def items(tmp_path_factory):
    """One running daemon for the platform item tests of a module; see
    platform_items.Items."""
    # Imported here: platform_items needs this module's paths itself.
    from platform_items import daemon_items
    with daemon_items(tmp_path_factory.mktemp("items")) as found:
        yield found
