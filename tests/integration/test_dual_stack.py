"""The agent on both families: listening forms, the allow-list against IPv4,
IPv6 and IPv4-mapped peers (several of them in a network namespace of the
test's own, with names from a hosts file of its own), the fallback where
the kernel has no IPv6, network items and active checks to IPv6 servers."""
import contextlib
import errno
import socket
import sys

import pytest

from active_helpers import active_agent
from active_server import ActiveServer, check
from conftest import AGENT, ROOT
from daemon import running_agent, wait_until
from dns_servers import nsd_server
from netns import namespace
from servers import StandIn, UdpStandIn, ask, dovecot, leafnode, nginx, recv_for, smtpd, sshd, telnetd, vsftpd
from test_start import refused_start

PEERS = ["127.0.0.1", "127.0.0.2", "::1", "fd00::1", "fd00::2", "fd00::3", "fd00::4"]
HOSTS = """127.0.0.2 v4name
fd00::3 v6name
127.0.0.1 both
fd00::1 both
fd00::4 both
"""


def ask_from(agent, source, address=None, key="agent.ping"):
    """The answer to one request from `source` to `address` (default: the
    source itself), "" when the agent closed without one."""
    try:
        return agent.query(key, source=source, address=address or source)
    except (ConnectionResetError, BrokenPipeError):
        return ""


@pytest.mark.parametrize("listen_ip,answered,refused", [
    (None, ["127.0.0.1", "::1"], []),
    ("::", ["127.0.0.1", "::1"], []),
    ("::1", ["::1"], ["127.0.0.1"]),
    ("0:0:0:0:0:0:0:1", ["::1"], ["127.0.0.1"]),
    ("127.0.0.1", ["127.0.0.1"], ["::1"]),
    # Side by side: the IPv6 socket leaves IPv4 peers to the IPv4 one.
    ("127.0.0.1,::1", ["127.0.0.1", "::1"], []),
    ("0.0.0.0,::", ["127.0.0.1", "::1"], []),
])
def test_listen_forms(tmp_path, listen_ip, answered, refused):
    settings = {"ListenIP": listen_ip} if listen_ip else {}
    with running_agent(tmp_path, Server="127.0.0.1,::1", **settings) as agent:
        for address in answered:
            assert agent.query("agent.ping", address=address) == "1", address
        for address in refused:
            with pytest.raises(ConnectionRefusedError):
                agent.query("agent.ping", address=address)


@pytest.mark.parametrize("server,source,shown", [
    # On the :: socket an IPv4 client arrives mapped: it is still 127.0.0.2.
    ("127.0.0.1", "127.0.0.2", "127.0.0.2"),
    ("127.0.0.1", "::1", "::1"),
    ("::1", "127.0.0.1", "127.0.0.1"),
])
def test_rejected_peer_is_shown_as_written(tmp_path, server, source, shown):
    with running_agent(tmp_path, Server=server, DebugLevel=4) as agent:
        assert ask_from(agent, source) == ""
        assert wait_until(lambda: f"Connection from [{shown}] rejected. Allowed server is [{server}]."
                          in agent.log(), 5), agent.log()


@pytest.mark.parametrize("settings,message", [
    ({"ListenIP": "[::1]"}, "ERROR: listener failed: incorrect IP address [[::1]]"),
    ({"ListenIP": "127.0.0.1,localhost"}, "ERROR: listener failed: incorrect IP address [localhost]"),
    ({"ListenIP": "::1%lo"}, "ERROR: listener failed: incorrect IP address [::1%lo]"),
    ({"Server": "127.0.0.1,::/129"}, 'error parsing a "Server" option: address "::/129" is invalid'),
    ({"ServerActive": "[::1]:65536"}, 'error parsing a "ServerActive" option: address "[::1]:65536" is invalid'),
])
def test_malformed_forms_refuse_the_start(tmp_path, settings, message):
    refused_start(tmp_path, 1, message, **settings)


# ---- several IPv6 peers: an agent in a namespace of the test's own ----


@pytest.fixture(scope="module")
def ns():
    with namespace(addresses=[p for p in PEERS if p.startswith("fd00")] + ["fd00::53"]) as ns:
        yield ns


@contextlib.contextmanager
def agent_in(ns, tmp_path, **settings):
    with running_agent(tmp_path, program=ns.program(tmp_path, AGENT, HOSTS), **settings) as agent:
        yield agent


@pytest.mark.parametrize("server,answered", [
    ("127.0.0.1", {"127.0.0.1"}),
    ("::ffff:127.0.0.2", {"127.0.0.2"}),
    ("0.0.0.0/0", {"127.0.0.1", "127.0.0.2"}),
    ("127.0.0.2/32", {"127.0.0.2"}),
    ("127.0.0.0/31", {"127.0.0.1"}),
    ("::/0", {"::1", "fd00::1", "fd00::2", "fd00::3", "fd00::4"}),
    ("fd00::/64", {"fd00::1", "fd00::2", "fd00::3", "fd00::4"}),
    ("fd00::/126", {"fd00::1", "fd00::2", "fd00::3"}),
    ("fd00::2/127", {"fd00::2", "fd00::3"}),
    ("fd00::4/128", {"fd00::4"}),
    ("fd00::/32,127.0.0.2", {"fd00::1", "fd00::2", "fd00::3", "fd00::4", "127.0.0.2"}),
    # Names from the hosts file: A only, AAAA only, and both (every address
    # of the answer counts, not only the first).
    ("v4name", {"127.0.0.2"}),
    ("v6name", {"fd00::3"}),
    ("both", {"127.0.0.1", "fd00::1", "fd00::4"}),
    ("no-such-name,fd00::2", {"fd00::2"}),
])
def test_server_list_against_peers(ns, tmp_path, server, answered):
    with agent_in(ns, tmp_path, Server=server, DebugLevel=4) as agent:
        got = {peer: ns.call(lambda: ask_from(agent, peer)) for peer in PEERS}
        assert {peer for peer, reply in got.items() if reply == "1"} == answered
        # No peer outside the list gets any answer, in any form.
        assert all(reply == "" for peer, reply in got.items() if peer not in answered), got


def test_network_items_in_the_namespace(ns, tmp_path):
    """Names resolving to IPv6 only, SourceIP of each family and an IPv6
    name server."""
    zone_text = "$ORIGIN kvr.test.\n$TTL 3600\n@ IN SOA ns1 hostmaster 1 7200 3600 1209600 300\n@ IN NS ns1\n" \
                "ns1 IN AAAA fd00::53\n"
    nsd = nsd_server(tmp_path / "nsd", "kvr.test", zone_text, address="fd00::53",
                     prefix=["ip", "netns", "exec", ns.name])
    record = lambda conn, rec: rec.append(conn.getpeername()[0])
    with nsd, ns.call(lambda: StandIn(record, address="fd00::3")) as v6, \
            ns.call(lambda: StandIn(record, address="127.0.0.2")) as v4, \
            ns.call(lambda: StandIn(record, address="fd00::4")) as last, \
            agent_in(ns, tmp_path, Server="::1", SourceIP="fd00::2", DebugLevel=4) as agent:
        query = lambda key: ns.call(lambda: agent.query(key, address="::1"))
        assert query(f"net.tcp.port[v6name,{v6.port}]") == "1"
        assert query(f"net.tcp.port[fd00::3,{v6.port}]") == "1"
        # Every address of the answer is tried until one connects.
        assert query(f"net.tcp.port[both,{last.port}]") == "1"
        # An IPv4 destination is reached without the IPv6 source address.
        assert query(f"net.tcp.port[v4name,{v4.port}]") == "1"
        assert query("net.dns[fd00::53,kvr.test,SOA]") == "1"
        assert query("net.dns.record[fd00::53,kvr.test,NS]").startswith("kvr.test")
        # The stand-ins record in their own threads, maybe after the answer.
        assert wait_until(lambda: (v6.record, len(v4.record), last.record) == (["fd00::2"] * 2, 1, ["fd00::2"]), 5), \
            (v6.record, v4.record, last.record)
        assert "source address [fd00::2] is not of the family of [v4name]" in agent.log()


# ---- where IPv6 is missing or switched off ----

SECCOMP_WRAPPER = """import errno, os, socket, sys
import seccomp
f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, socket.AF_INET6))
f.load()
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_kernel_without_ipv6_falls_back_to_ipv4(tmp_path):
    """socket() for IPv6 fails as under ipv6.disable=1: the agent listens on
    0.0.0.0, as the IPv4 agent did."""
    wrapper = tmp_path / "no-ipv6.py"
    wrapper.write_text(SECCOMP_WRAPPER)
    program = tmp_path / "no-ipv6.sh"
    program.write_text(f"#!/bin/sh\nexec {sys.executable} {wrapper} {AGENT} \"$@\"\n")
    program.chmod(0o755)
    with running_agent(tmp_path, program=program, DebugLevel=4) as agent:
        assert agent.query("agent.ping") == "1"
        assert "IPv6 is not supported: listening on IPv4 addresses only" in agent.log()
        with pytest.raises(ConnectionRefusedError):
            agent.query("agent.ping", address="::1")


def test_namespace_with_ipv6_disabled_keeps_the_dual_socket(tmp_path):
    settings = [f"net.ipv6.conf.{dev}.disable_ipv6=1" for dev in ("all", "default", "lo")]
    with namespace(sysctls=settings) as off, agent_in(off, tmp_path, DebugLevel=4) as agent:
        assert off.call(lambda: agent.query("agent.ping")) == "1"
        assert "IPv6 is not supported" not in agent.log()


# ---- items and active checks against servers on ::1 ----


@pytest.fixture(scope="module")
def agent6(tmp_path_factory):
    """SourceIP is IPv4: connections to IPv6 servers are made without it."""
    with running_agent(tmp_path_factory.mktemp("dual"), Timeout=2, DebugLevel=4, SourceIP="127.0.0.3") as a:
        yield a


@pytest.fixture(scope="module")
def real6(tmp_path_factory):
    folder = tmp_path_factory.mktemp("servers6")
    with contextlib.ExitStack() as stack:
        start = lambda fixture: stack.enter_context(fixture(folder / fixture.__name__, address="::1"))
        mail = start(dovecot)
        web = stack.enter_context(nginx(folder / "nginx", {"index.html": b"ok\n"}, address="::1"))
        yield {"ssh": (start(sshd), None), "ftp": (start(vsftpd), None), "smtp": (start(smtpd), None),
               "pop": (mail, mail.port), "imap": (mail, mail.imap_port), "http": (web, None),
               "telnet": (start(telnetd), None), "nntp": (start(leafnode), None)}


@pytest.mark.parametrize("service", ["ssh", "ftp", "smtp", "pop", "imap", "http", "telnet", "nntp"])
def test_services_on_ipv6(agent6, real6, service):
    server, port = real6[service]
    port = port or server.port
    assert ask(agent6, f"net.tcp.service[{service},::1,{port}]")[0] == "1"
    assert float(ask(agent6, f"net.tcp.service.perf[{service},::1,{port}]")[0]) > 0
    assert ask(agent6, f"net.tcp.port[::1,{port}]")[0] == "1"
    assert "source address [127.0.0.3] is not of the family of [::1]" in agent6.log()


def test_web_pages_on_ipv6(agent6, tmp_path):
    with nginx(tmp_path / "nginx", {"index.html": b"dual stack\n"}, address="::1") as web:
        assert ask(agent6, f"web.page.get[::1,index.html,{web.port}]")[0].endswith("dual stack")
        assert float(ask(agent6, f"web.page.perf[::1,,{web.port}]")[0]) > 0
        assert ask(agent6, f"web.page.regexp[::1,index.html,{web.port},d[a-z]+l]")[0] == "dual"
        assert wait_until(lambda: '::1 [::1] "GET /index.html HTTP/1.1"' in web.log(), 5), web.log()


def test_tcp_service_and_ntp_on_ipv6(agent6):
    ntp_reply = bytes([0x24]) + bytes(31) + bytes([0xE0]) + bytes(15)
    with StandIn(lambda conn, rec: rec.append(recv_for(conn, 1)), address="::1") as tcp, \
            UdpStandIn(lambda datagram: ntp_reply, address="::1") as ntp:
        assert ask(agent6, f"net.tcp.service[tcp,::1,{tcp.port}]")[0] == "1"
        assert ask(agent6, f"net.tcp.service[ntp,::1,{ntp.port}]")[0] != "0"
        assert len(ntp.requests) == 1


def test_active_checks_to_an_ipv6_server(tmp_path):
    with ActiveServer(host="::1", checks=[check("agent.ping")]) as server, \
            active_agent(tmp_path, server, ListenIP="::1,127.0.0.1", Server="::1") as agent:
        assert server.wait(lambda s: s.values("agent.ping"), 15), agent.log()
        assert server.exchanges("active checks")[0].message["ip"] == "::1"
