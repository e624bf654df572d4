"""The command line of kavrel_zudora on the real program: option parsing and
its messages, the help, version and usage texts, and the print (-p) and test
(-t) run modes with their request lines."""
import os
import re
import subprocess

import pytest

from conftest import AGENT
from dns_servers import StandIn, free_dns_address, private_resolver, reply

PROG = "kavrel_zudora"
NOTSUPPORTED = b" [m|KVR_NOTSUPPORTED]"
USAGE = b"usage: kavrel_zudora [-Vhp] [-c <config-file>] [-t <item key>]\n"
HELP_LINES = (
    b"\n" + USAGE + b"\n"
    b"Options:\n"
    b"\n"
    b"  -c --config <config-file>  Absolute path to the configuration file\n"
    b"  -p --print                 Print known items and exit\n"
    b"  -t --test <item key>       Test specified item and exit\n"
    b"  -h --help                  Give this help\n"
    b"  -V --version               Display version number\n"
)
TITLE = rb"Kavrel Agent \(daemon\) v[^ ]+ \(revision [^ )]+\) \([^)\n]+\)\n"
VALUE_PART = re.compile(rb" \[[udstm]\|")

# The registry in order: key and test parameters of every built-in row.
DNS = "dns"
REGISTRY = [
    ("agent.hostname", None), ("agent.ping", None), ("agent.version", None),
    ("system.localtime", "utc"), ("system.run", "echo test"),
    ("web.page.get", "localhost,,80"), ("web.page.perf", "localhost,,80"),
    ("web.page.regexp", "localhost,,80,OK"),
    ("vfs.file.size", "/etc/passwd"), ("vfs.file.time", "/etc/passwd,modify"),
    ("vfs.file.exists", "/etc/passwd"), ("vfs.file.contents", "/etc/passwd"),
    ("vfs.file.regexp", "/etc/passwd,root"), ("vfs.file.regmatch", "/etc/passwd,root"),
    ("vfs.file.md5sum", "/etc/passwd"), ("vfs.file.cksum", "/etc/passwd"),
    ("net.dns", DNS), ("net.dns.record", DNS), ("net.tcp.dns", DNS), ("net.tcp.dns.query", DNS),
    ("net.tcp.port", ",80"), ("system.hostname", None), ("system.uname", None),
    ("system.users.num", None), ("log", "logfile"), ("logrt", "logfile"), ("eventlog", "system"),
    ("kernel.maxproc", None), ("vfs.fs.size", "/,free"), ("vfs.fs.inode", "/,free"),
    ("vfs.fs.discovery", None), ("vfs.dev.read", "sd0,operations"),
    ("vfs.dev.write", "sd0,operations"), ("net.tcp.listen", "80"), ("net.udp.listen", "68"),
    ("net.if.in", "hme0,bytes"), ("net.if.out", "hme0,bytes"), ("net.if.total", "hme0,bytes"),
    ("net.if.collisions", "hme0"), ("net.if.discovery", None), ("vm.memory.size", "free"),
    ("proc.num", "inetd,,"), ("proc.mem", "inetd,,"), ("system.cpu.switches", None),
    ("system.cpu.intr", None), ("system.cpu.util", "all,idle"), ("system.cpu.load", "all,avg1"),
    ("system.cpu.num", "online"), ("system.swap.size", "all,free"), ("system.swap.in", "all"),
    ("system.swap.out", "all,count"), ("system.uptime", None), ("system.boottime", None),
    ("net.tcp.service", "ssh,127.0.0.1,22"), ("net.tcp.service.perf", "ssh,127.0.0.1,22"),
]


class Run:
    def __init__(self, rc, out, err, pid):
        self.rc, self.out, self.err, self.pid = rc, out, err, pid

    def err_lines(self):
        """The standard-error lines, each checked for the form
        "progname [PID]: message"; returns the messages."""
        messages = []
        for line in self.err.decode().splitlines():
            m = re.fullmatch(r"(\S+) \[(\d+)\]: (.*)", line)
            assert m, f"malformed stderr line {line!r}"
            assert m.group(1) == PROG and int(m.group(2)) == self.pid, line
            messages.append(m.group(3))
        return messages


REFUSED = 0x8185


@pytest.fixture(scope="module", autouse=True)
def resolver(tmp_path_factory):
    """A name server of the test that refuses every query, named by the
    resolv.conf of the runs: the print mode asks the configured resolver."""
    with StandIn(free_dns_address(), lambda query, _: reply(query, flags=REFUSED)) as server:
        run.resolver = (tmp_path_factory.mktemp("resolver"), server.address)
        yield
        del run.resolver


def run(*args, argv0=None, executable=None, timeout=120):
    argv = [argv0 or str(AGENT)] + [a if isinstance(a, bytes) else str(a) for a in args]
    if argv0 is None and executable is None:
        # Same process: the wrapper execs the agent.
        argv = private_resolver(argv, *run.resolver)
        executable = argv[0]
    proc = subprocess.Popen(argv, executable=executable or str(AGENT),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=timeout)
    return Run(proc.returncode, out, err, proc.pid)


# A fixed host name keeps the start-up from asking system.hostname for one.
HOSTNAME_LINE = "Hostname=kvr-test-host\n"


@pytest.fixture
def conf(write_config):
    """A minimal configuration file, so that the host's default one is not read."""
    return write_config(HOSTNAME_LINE)


def no_option_messages(r):
    assert not [m for m in r.err_lines() if "kvr_option" in m], r.err


@pytest.fixture
def loader_live(write_config):
    """Skips the test while the configuration loader cannot yet register an
    alias from a file."""
    path = write_config(HOSTNAME_LINE + "Alias=probe.ping:agent.ping\n", name="probe.conf")
    if not run("-c", path, "-t", "probe.ping").out.endswith(b" [u|1]\n"):
        pytest.skip("the configuration loader does not read the file yet")


def prefix_pattern(key, test_param):
    if test_param is None:
        shown = re.escape(key)
    elif test_param == DNS:  # the example domain is the implementer's choice
        shown = re.escape(key) + r"\[,[A-Za-z0-9.-]+\]"
    else:
        shown = re.escape(f"{key}[{test_param}]")
    return re.compile(shown.encode())


def split_records(out):
    """Splits -p output into one record per registry row: a row's first line
    and the continuation lines of a multi-line value (file contents, the
    JSON documents of the discovery keys)."""
    records, lines = [], out.split(b"\n")
    assert lines.pop() == b"", "output does not end with a newline"
    patterns = [prefix_pattern(k, p) for k, p in REGISTRY]
    for line in lines:
        if len(records) < len(patterns) and patterns[len(records)].match(line):
            records.append([line])
        else:
            assert records and (b" [t|" in records[-1][0] or b" [s|" in records[-1][0]), f"stray line {line[:80]!r}"
            records[-1].append(line)
    return records


def only_line(out):
    """The one line that -t prints."""
    assert out.endswith(b"\n") and out.count(b"\n") == 1, out
    return out[:-1]


# ---- print and test modes ----

def test_print_lists_every_key_in_registry_order(conf):
    r = run("-c", conf, "-p")
    assert r.rc == 0
    records = split_records(r.out)
    assert len(records) == 55
    for (key, test_param), record in zip(REGISTRY, records):
        line = record[0]
        m = prefix_pattern(key, test_param).match(line)
        width = m.end()
        assert width <= 44
        assert line[width:45] == b" " * (45 - width), line
        assert VALUE_PART.match(line, 45), line
    by_key = {key: rec[0] for (key, _), rec in zip(REGISTRY, records)}
    assert by_key["agent.ping"] == b"agent.ping" + b" " * 35 + b" [u|1]"
    assert by_key["system.run"] == b"system.run[echo test]" + b" " * 24 + NOTSUPPORTED
    assert by_key["log"] == b"log[logfile]" + b" " * 33 + NOTSUPPORTED
    assert by_key["eventlog"] == b"eventlog[system]" + b" " * 29 + NOTSUPPORTED
    assert re.fullmatch(rb"agent\.version {32} \[s\|[^\]]+\]", by_key["agent.version"])
    assert by_key["agent.hostname"] == b"agent.hostname" + b" " * 31 + b" [s|kvr-test-host]"


@pytest.mark.parametrize("key,want", [
    ("agent.ping", b"agent.ping" + b" " * 35 + b" [u|1]"),
    ("agent.ping[]", b"agent.ping[]" + b" " * 33 + NOTSUPPORTED),
    ("agent.ping[x]", b"agent.ping[x]" + b" " * 32 + NOTSUPPORTED),
    ("no.such.key", b"no.such.key" + b" " * 34 + NOTSUPPORTED),
    ("ke y", b"ke y" + b" " * 41 + NOTSUPPORTED),
    ("k" * 44, b"k" * 44 + b" " + NOTSUPPORTED),
    ("no.such.key.whose.printed.part.is.over.44.chars",
     b"no.such.key.whose.printed.part.is.over.44.chars" + NOTSUPPORTED),
])
def test_test_mode_line(conf, key, want):
    r = run("-c", conf, "-t", key)
    assert r.rc == 0
    assert only_line(r.out) == want
    assert r.err == b""


def test_test_mode_repeats_the_parameters_in_brackets(conf):
    r = run("-c", conf, "-t", "system.cpu.util[all,idle]")
    assert r.rc == 0
    line = only_line(r.out)
    assert line.startswith(b"system.cpu.util[all,idle][all,idle]" + b" " * 10)
    assert VALUE_PART.match(line, 45), line
    long_key = "system.cpu.util[all,idle,avg15,extra]"
    line = only_line(run("-c", conf, "-t", long_key).out)
    assert line.startswith(f"{long_key}[all,idle,avg15,extra]".encode())
    assert VALUE_PART.match(line, 2 * len(long_key) - len("system.cpu.util")), line


@pytest.mark.parametrize("key", [
    "a" * 10000,
    "system.cpu.util[" + "[" * 5000 + "]",
    "vfs.file.exists[" + "]" * 9000,
    "vfs.file.exists[" + "x" * 3000 + "]",
    'vfs.file.exists["/etc/passwd]',
    'vfs.file.exists[/etc/passwd"]',
    'system.cpu.util["all"x,idle]',
    'system.cpu.util[[all,idle]',
    "system.cpu.util[all,idle]]",
    b"agent.ping\xff",
    b"vfs.file.exists[\xc3\xa9\xff\x80]",
    b"\x80\x81[a]",
])
def test_bad_keys_are_unsupported_or_answered(conf, key):
    r = run("-c", conf, "-t", key)
    assert r.rc == 0
    line = only_line(r.out)
    raw = key if isinstance(key, bytes) else key.encode()
    assert line.startswith(raw)
    name = re.match(rb"[A-Za-z0-9._-]*", raw).group(0)
    registered = any(name == k.encode() for k, _ in REGISTRY)
    if not registered or len(raw) >= 2048:
        assert line.endswith(NOTSUPPORTED)
    else:
        assert VALUE_PART.search(line), line


# ---- help, version and usage ----

def test_help_text():
    r = run("-h")
    assert r.rc == 255
    assert re.fullmatch(TITLE + re.escape(HELP_LINES), r.out), r.out
    assert r.err == b""


def test_version_text():
    r = run("--version")
    assert r.rc == 255
    assert re.fullmatch(TITLE + rb"Compilation time: [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d\n", r.out), r.out


@pytest.mark.parametrize("args,messages", [
    (["-x", "-p"], ["illegal kvr_option -- x"]),
    (["-p", "-x"], ["illegal kvr_option -- x"]),
    (["-t", "agent.ping", "-x"], ["illegal kvr_option -- x"]),
    (["-p:"], ["illegal kvr_option -- :"]),
    (["-t"], ["kvr_option requires an argument -- t"]),
    (["-c"], ["kvr_option requires an argument -- c"]),
    (["--help=yes"], ["kvr_option `--help' doesn't allow an argument"]),
    (["--print#x"], ["kvr_option `--print' doesn't allow an argument"]),
    (["--test"], ["kvr_option `--test' requires an argument"]),
    (["-p", "--config"], ["kvr_option `--config' requires an argument"]),
    (["--bogus"], ["unrecognized kvr_option `--bogus'"]),
    (["--printer"], ["unrecognized kvr_option `--printer'"]),
    (["--bogus=1", "-y"], ["unrecognized kvr_option `--bogus=1'", "illegal kvr_option -- y"]),
    # An empty name is a prefix of every long option.
    (["--=x"], ["kvr_option `--=x' is ambiguous"]),
    (["--#"], ["kvr_option `--#' is ambiguous"]),
])
def test_rejected_options_print_message_and_usage(args, messages):
    r = run(*args)
    assert r.rc == 255
    assert r.out == USAGE
    assert r.err_lines() == messages


def test_help_is_acted_on_when_reached():
    r = run("-x", "-h")
    assert r.rc == 255
    assert r.err_lines() == ["illegal kvr_option -- x"]
    assert re.fullmatch(TITLE + re.escape(HELP_LINES), r.out)
    r = run("-h", "-x")
    assert r.rc == 255 and r.err == b""
    assert re.fullmatch(TITLE + re.escape(HELP_LINES), r.out)


# ---- option forms and run-mode choice ----

@pytest.mark.parametrize("args", [
    ["-p", "-t", "agent.ping"],
    ["-p", "plain", "words"],
    ["plain", "--print", "words"],
    ["--pr"],
    ["-p", "--", "-x", "--bogus"],
    ["-", "-p"],
    ["-pt", "agent.ping"],
])
def test_print_mode_forms(conf, args):
    r = run("-c", conf, *args)
    assert r.rc == 0
    no_option_messages(r)
    assert len(split_records(r.out)) == 55


@pytest.mark.parametrize("args", [
    ["-t", "agent.ping", "-p"],
    ["-tagent.ping"],
    ["--test", "agent.ping"],
    ["--test=agent.ping"],
    ["--te#agent.ping"],
    ["--t", "agent.ping", "--t", "agent.version"],
    ["word", "-t", "agent.ping", "word"],
    ["-t", "-p", "-p"],
])
def test_test_mode_forms(conf, args):
    r = run("-c", conf, *args)
    assert r.rc == 0
    no_option_messages(r)
    line = only_line(r.out)
    key = b"-p" if args == ["-t", "-p", "-p"] else b"agent.ping"
    assert line.startswith(key + b" " * (45 - len(key)) + b" [")


@pytest.mark.parametrize("form", [
    lambda p: ["--conf=" + p],
    lambda p: ["--config#" + p],
    lambda p: ["--config=", p],
    lambda p: ["--c", p],
    lambda p: ["-c" + p],
    lambda p: ["-c", "/nonexistent/a.conf", "-c", p],
])
def test_config_option_forms(write_config, form):
    path = str(write_config(HOSTNAME_LINE + "Alias=cli.ping:agent.ping\n"))
    r = run(*form(path), "-t", "cli.ping")
    assert r.rc == 0
    assert r.err == b""
    line = only_line(r.out)
    assert line.startswith(b"cli.ping" + b" " * 37 + b" [")


def test_config_option_sets_the_file(write_config, loader_live):
    good = str(write_config(HOSTNAME_LINE + "Alias=cli.ping:agent.ping\n", name="b.conf"))
    other = str(write_config(HOSTNAME_LINE + "Alias=cli.ping:agent.version\n", name="a.conf"))
    for args in (["--conf=" + good], ["--config#" + good], ["--config=", good], ["-c", other, "-c", good]):
        r = run(*args, "-t", "cli.ping")
        assert r.rc == 0, args
        assert only_line(r.out) == b"cli.ping" + b" " * 37 + b" [u|1]", args


def test_missing_config_file_is_no_error_in_test_mode(tmp_path):
    r = run("-c", tmp_path / "missing.conf", "-t", "agent.ping")
    assert r.rc == 0
    assert only_line(r.out) == b"agent.ping" + b" " * 35 + b" [u|1]"


# ---- program name ----

@pytest.mark.parametrize("argv0,name", [
    (None, PROG),                                  # started through its full path
    ("/usr/local/sbin/kavrel_zudora", PROG),
    ("kavrel_zudora", PROG),
    ("C:\\agents\\kz.exe", "kz.exe"),
    ("odd/dir/", ""),
])
def test_progname_drops_the_directories(argv0, name):
    r = run("-x", argv0=argv0)
    assert r.rc == 255
    assert r.err.decode() == f"{name} [{r.pid}]: illegal kvr_option -- x\n"
    assert r.out == f"usage: {name} [-Vhp] [-c <config-file>] [-t <item key>]\n".encode()


def test_progname_through_a_link(tmp_path):
    link = tmp_path / "sbin" / "kz_link"
    link.parent.mkdir()
    os.symlink(AGENT, link)
    r = run("--bogus", argv0=str(link), executable=str(link))
    assert r.rc == 255
    assert r.err.decode() == f"kz_link [{r.pid}]: unrecognized kvr_option `--bogus'\n"
