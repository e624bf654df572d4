"""The agent's settings seen on the real program: the ranges of every integer
setting, ServerActive, aliases and user parameters through -t, the host name
and the checks of the daemon mode, and the sample configuration."""
import re

import pytest

from config_helpers import answers, daemon_check, has_message, run_test_mode, stderr_lines
from conftest import ROOT

RANGES = {
    "BufferSize": (2, 65535), "BufferSend": (1, 3600), "LogFileSize": (0, 1024), "Timeout": (1, 30),
    "ListenPort": (1024, 32767), "DebugLevel": (0, 4), "StartAgents": (0, 100),
    "RefreshActiveChecks": (60, 3600), "MaxLinesPerSecond": (1, 1000), "AllowRoot": (0, 1),
    "EnableRemoteCommands": (0, 1), "LogRemoteCommands": (0, 1), "UnsafeUserParameters": (0, 1),
}
TEXT_SETTINGS = ["Server", "ServerActive", "Hostname", "HostnameItem", "PidFile", "LogFile", "ListenIP",
                 "SourceIP", "Alias", "UserParameter"]

RANGE_CASES = [(name, value, ok) for name, (low, high) in RANGES.items()
               for value, ok in [(low, True), (high, True), (low - 1, False), (high + 1, False)]]
# BufferFileSize takes bytes with a K, M or G suffix, from 1M to 1G.
RANGE_CASES += [("BufferFileSize", value, ok) for value, ok in [
    ("1048575", False), ("1M", True), ("1024K", True), ("1023K", False), ("16M", True), ("1G", True),
    ("1073741824", True), ("1073741825", False), ("2G", False)]]


@pytest.mark.parametrize("name,value,accepted", RANGE_CASES)
def test_integer_ranges(write_config, name, value, accepted):
    path = write_config(f"# range\n{name}={value}\n")
    proc = run_test_mode(path)
    if accepted:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1
        assert has_message(proc, f"wrong value of [{name}] in config file [{path}], line 2")


@pytest.mark.parametrize("value", ["srv1,srv2:10052", "srv1,", "srv1, srv1", "srv1,srv1:10052", "localhost,127.0.0.1",
                                   "", "::1,[::1]:10052,[2001:db8::1],2001:db8::2", "[fe80::1%lo]:1"])
def test_serveractive_accepted(write_config, value):
    proc = run_test_mode(write_config(f"ServerActive={value}\n"))
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("value,element,problem", [
    ("srv1,srv1", "srv1", "specified more than once"),
    ("srv1,srv1:10051", "srv1:10051", "specified more than once"),
    ("srv1,,", "", "specified more than once"),
    ("srv1:", "srv1:", "is invalid"),
    ("srv2,srv1:70000", "srv1:70000", "is invalid"),
    ("srv1:x", "srv1:x", "is invalid"),
    # One address and port written in two forms is one server.
    ("::1,[::1]:10051", "[::1]:10051", "specified more than once"),
    ("[::1],0:0::1", "0:0::1", "specified more than once"),
    ("[::1", "[::1", "is invalid"),
    ("::1]:10051", "::1]:10051", "is invalid"),
    ("[::1]:", "[::1]:", "is invalid"),
    ("[::1]:65536", "[::1]:65536", "is invalid"),
    ("[srv1]", "[srv1]", "is invalid"),
    ("::1:10051:x", "::1:10051:x", "is invalid"),
])
def test_serveractive_refused(write_config, value, element, problem):
    proc = run_test_mode(write_config(f"ServerActive={value}\n"))
    assert proc.returncode == 1
    assert has_message(proc, f'error parsing a "ServerActive" option: address "{element}" {problem}'), proc.stderr


@pytest.mark.parametrize("value,element", [
    ("127.0.0.1,1.2.3.4/33", "1.2.3.4/33"), ("::/129", "::/129"), ("/8", "/8"), ("10.0.0.0/x", "10.0.0.0/x"),
    ("10.0.0.0/8,fd00::/64,host/8", "host/8"), ("10.0.0.0/", "10.0.0.0/"),
    ("127.0.0.1,[::1]", "[::1]"), ("[::1]/128", "[::1]/128"),
])
def test_server_range_refused(write_config, value, element):
    """A range or bracketed address that can never match stops the agent, even in
    the test mode."""
    proc = run_test_mode(write_config(f"Server={value}\n"))
    assert proc.returncode == 1
    assert has_message(proc, f'error parsing a "Server" option: address "{element}" is invalid'), proc.stderr


def request_line(config, key):
    return run_test_mode(config, key).stdout.decode()


@pytest.mark.parametrize("command,key,runs", [
    ("echo $1$$$2", "echo.x[a,b]", "echo a$b"),
    ("echo $0", "echo.x[a]", "echo echo $0"),
    ("echo $10", "echo.x[a]", "echo a0"),
    ("echo $x", "echo.x[a]", "echo $x"),
    ("echo [$2]", "echo.x[a]", "echo []"),
    ("echo a,b,c", "echo.x[a]", "echo a,b,c"),
])
def test_user_parameter_substitution(write_config, command, key, runs):
    config = write_config(f"UserParameter=echo.x[*],{command}\n")
    assert request_line(config, key).startswith(f"{key}[{runs}]")


def test_alias_expands_to_its_key(write_config):
    config = write_config("Alias=my.ping:agent.ping\n")
    assert answers(config, "my.ping") == "[u|1]"
    assert answers(config, "my.ping[x]") == "[m|KVR_NOTSUPPORTED]"


@pytest.mark.parametrize("line,message", [
    ("UserParameter=agent.ping,echo 1", 'failed to add UserParameter "agent.ping": duplicate key'),
    ("UserParameter=u.a,echo 1\nUserParameter=u.a,echo 2", 'failed to add UserParameter "u.a": duplicate key'),
    ("UserParameter=no.comma", 'UserParameter "no.comma" FAILED: not comma-separated'),
    ("Alias=no.colon", 'Alias "no.colon" FAILED: not colon-separated'),
    ("Alias=a:agent.ping\nAlias=a:agent.ping", 'failed to add Alias "a": duplicate name'),
])
def test_bad_user_parameters_and_aliases_end_with_255(write_config, line, message):
    proc = run_test_mode(write_config(line + "\n"))
    assert proc.returncode == 255
    assert has_message(proc, "ERROR: " + message), proc.stderr


def test_user_parameter_with_other_brackets_is_skipped(write_config):
    config = write_config("UserParameter=bad.key[a],echo 1\nUserParameter=good.key,echo 1\n")
    proc = run_test_mode(config, "bad.key[a]")
    assert proc.returncode == 0
    assert has_message(proc, 'Warning: failed to add UserParameter "bad.key[a]": invalid key')
    assert request_line(config, "good.key").startswith("good.key[echo 1]")


def test_hostname_wins_over_hostname_item(write_config):
    proc = run_test_mode(write_config("Hostname=given\nHostnameItem=agent.version\n"))
    assert has_message(proc, "Warning: both Hostname and HostnameItem defined, using [given]")


def test_hostname_item_cannot_use_user_parameters(write_config):
    proc = run_test_mode(write_config("HostnameItem=my.name\nUserParameter=my.name,echo host\n"))
    assert proc.returncode == 0
    assert has_message(proc, "Warning: failed to get system hostname from [my.name])")


DAEMON_REFUSALS = [
    ("", 1, "StartAgents is not 0, parameter Server must be defined"),
    ("StartAgents=0\nHostname=ok\n", 255, "ERROR: either active or passive checks must be enabled"),
    ("StartAgents=0\nHostname=ok\nServerActive=\n", 255, "ERROR: either active or passive checks must be enabled"),
    ("Server=127.0.0.1\nHostnameItem=no.such.key\n", 255, "ERROR: hostname is not defined"),
    ("Server=127.0.0.1\nHostname=bad/name\n", 255, "ERROR: invalid host name: [bad/name]"),
    ("Server=127.0.0.1\nHostname=" + "h" * 65 + "\n", 255, "ERROR: invalid host name: [" + "h" * 65 + "]"),
    # A blank inside and 64 characters pass the host name check and reach
    # the next one.
    ("StartAgents=0\nHostname=my host\n", 255, "ERROR: either active or passive checks must be enabled"),
    ("StartAgents=0\nHostname=" + "h" * 64 + "\n", 255, "ERROR: either active or passive checks must be enabled"),
    ("Server=127.0.0.1\nServerActive=a,a\n", 1, 'error parsing a "ServerActive" option: address "a" specified more '
                                               'than once'),
]


@pytest.mark.parametrize("text,status,message", DAEMON_REFUSALS)
def test_daemon_mode_refuses_unworkable_configurations(write_config, tmp_path, text, status, message):
    proc = daemon_check(write_config(text + f"PidFile={tmp_path}/agent.pid\n"))
    assert proc.returncode == status, proc.stderr
    assert has_message(proc, message), proc.stderr


SAMPLE = ROOT / "conf" / "kavrel_zudora.conf"


def test_sample_configuration_loads_and_names_every_setting():
    proc = run_test_mode(SAMPLE)
    assert proc.returncode == 0, proc.stderr
    assert all("config file" not in line for line in stderr_lines(proc))
    text = SAMPLE.read_text()
    for name in list(RANGES) + TEXT_SETTINGS:
        assert re.search(rf"^# {name}=", text, re.M), name
    for name, (low, high) in RANGES.items():
        default = re.search(rf"^# {name}=(\d+)$", text, re.M)
        assert default and low <= int(default.group(1)) <= high, name
    assert re.search(r"^Server=127\.0\.0\.1$", text, re.M)
    assert re.search(r"^LogFile=/tmp/kavrel_zudora/", text, re.M)
    assert re.search(r"^PidFile=/tmp/kavrel_zudora/", text, re.M)


def test_long_hostname_from_item_is_cut_to_64(write_config):
    # system.run is allowed here although remote commands are disabled.
    item = "system.run[echo " + "h" * 70 + "]"
    proc = run_test_mode(write_config(f"HostnameItem={item}\n"))
    if has_message(proc, f"Warning: failed to get system hostname from [{item}])"):
        pytest.skip("system.run does not answer in this build")
    assert has_message(proc, "Warning: hostname truncated to [" + "h" * 64 + "])"), proc.stderr
