"""The installed agent: cmake --install into a temporary prefix, started with
the installed configuration; the Debian package's files and maintainer
scripts; the systemd unit's exposure score."""
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD_DIR
from daemon import Agent, check_stopped, children, free_port, stop
from tls_helpers import KEY_HEX

# The module's install and package are made once, on one worker.
pytestmark = pytest.mark.xdist_group("install")


@pytest.fixture(scope="module")
def prefix():
    """A prefix that the user kavrel can reach, with the build installed."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="kvr-install-"))
    os.chmod(directory, 0o755)
    try:
        proc = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(directory)],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The .deb built by cpack from this build, in a folder of its own."""
    out = tmp_path_factory.mktemp("deb")
    proc = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (deb,) = out.glob("*.deb")
    return deb


def hand_to_kavrel(*folders):
    """What the package's scripts do for an agent started as root: the user
    kavrel (made when missing) owns its log and pid folders."""
    try:
        user = pwd.getpwnam("kavrel")
    except KeyError:
        if shutil.which("useradd") is None or subprocess.run(
                ["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "kavrel"]).returncode:
            pytest.skip("the user kavrel cannot be created")
        user = pwd.getpwnam("kavrel")
    for folder in folders:
        os.chown(folder, user.pw_uid, user.pw_gid)


def test_installed_agent_runs_with_the_installed_configuration(prefix):
    for path in ["sbin/kavrel_zudora", "bin/psprobe", "share/man/man8/kavrel_zudora.8",
                 "share/man/man5/kavrel_zudora.conf.5", "share/man/man1/psprobe.1",
                 "lib/systemd/system/kavrel_zudora.service"]:
        assert (prefix / path).is_file(), path
    config = prefix / "etc" / "kavrel_zudora.conf"
    text = config.read_text()
    log_dir, run_dir = prefix / "var" / "log" / "kavrel_zudora", prefix / "var" / "run" / "kavrel_zudora"
    assert f"\nPidFile={run_dir}/kavrel_zudora.pid\n" in text
    assert f"\nLogFile={log_dir}/kavrel_zudora.log\n" in text
    if os.getuid() == 0:
        hand_to_kavrel(log_dir, run_dir)
    port = free_port()
    # The installed TLS module must be found from the installed program.
    key = config.parent / "kavrel_zudora.psk"
    key.write_text(KEY_HEX + "\n")
    key.chmod(0o600)
    # The parser keeps the last value: a free port instead of 10050.
    config.write_text(text + f"ListenPort={port}\nPassiveEncryption=none,psk\nPreSharedKeyIdentity=install\n"
                      f"PreSharedKeyFile={key}\n")
    agent = Agent(config.parent, {"ListenPort": port, "LogFile": log_dir / "kavrel_zudora.log",
                                  "PidFile": run_dir / "kavrel_zudora.pid"})
    proc = subprocess.run([str(prefix / "sbin" / "kavrel_zudora"), "-c", str(config)], capture_output=True,
                          timeout=30)
    agent.pid = agent.read_pid()
    try:
        assert proc.returncode == 0, proc.stderr
        agent.workers = children(agent.pid)
        assert agent.query("agent.ping") == "1"
        assert "Starting Kavrel Agent" in agent.log()
        module = next(prefix.glob("lib*/**/kavrel_zudora/kvrtls.so"))
        assert str(module) in pathlib.Path(f"/proc/{agent.workers[0]}/maps").read_text()
    finally:
        stop(agent)
    check_stopped(agent)


def test_reinstall_keeps_an_edited_configuration(prefix):
    config = prefix / "etc" / "kavrel_zudora.conf"
    config.write_text(config.read_text() + "# edited\n")
    proc = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert config.read_text().endswith("# edited\n")


def test_package_files_and_maintainer_scripts(package, tmp_path):
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1] for line in listing.splitlines()}
    assert any(f.startswith("./usr/lib") and f.endswith("/kavrel_zudora/kvrtls.so") for f in files)
    assert {"./usr/sbin/kavrel_zudora", "./usr/bin/psprobe", "./etc/kavrel_zudora.conf",
            "./lib/systemd/system/kavrel_zudora.service", "./usr/share/man/man8/kavrel_zudora.8",
            "./usr/share/man/man5/kavrel_zudora.conf.5", "./usr/share/man/man1/psprobe.1"} <= files
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(package), str(control)], check=True)
    assert (control / "conffiles").read_text().split() == ["/etc/kavrel_zudora.conf"]
    depends = re.search(r"^Depends: (.*)$", (control / "control").read_text(), re.M).group(1)
    assert "libssl3" in [d.strip().split()[0] for d in depends.split(",")]
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script
        assert subprocess.run(["sh", "-n", str(control / script)]).returncode == 0, script
    postinst = (control / "postinst").read_text()
    assert re.search(r"adduser --system .*kavrel", postinst)
    assert "-o kavrel -g kavrel /var/log/kavrel_zudora" in postinst
    assert "-o kavrel -g kavrel /run/kavrel_zudora" in postinst
    assert "deb-systemd-helper enable kavrel_zudora.service" in postinst
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    conf = (root / "etc" / "kavrel_zudora.conf").read_text()
    assert "\nPidFile=/run/kavrel_zudora/kavrel_zudora.pid\n" in conf
    assert "\nLogFile=/var/log/kavrel_zudora/kavrel_zudora.log\n" in conf
    unit = (root / "lib" / "systemd" / "system" / "kavrel_zudora.service").read_text()
    assert "\nExecStart=/usr/sbin/kavrel_zudora -c /etc/kavrel_zudora.conf\n" in unit
    assert "\nPIDFile=/run/kavrel_zudora/kavrel_zudora.pid\n" in unit


def exposure(unit):
    proc = subprocess.run(["systemd-analyze", "security", "--offline=true", str(unit)], capture_output=True,
                          text=True, timeout=60)
    m = re.search(r"Overall exposure level for kavrel_zudora\.service: (\d+\.\d+)", proc.stdout)
    assert m, proc.stdout + proc.stderr
    return float(m.group(1))


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_unit_exposure_is_at_most_2(prefix, package, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(package), str(tmp_path)], check=True)
    for unit in (prefix / "lib" / "systemd" / "system" / "kavrel_zudora.service",
                 tmp_path / "lib" / "systemd" / "system" / "kavrel_zudora.service"):
        text = unit.read_text()
        assert "\nUser=kavrel\n" in text and "\nType=forking\n" in text
        assert exposure(unit) <= 2.0
