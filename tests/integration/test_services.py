"""TCP port and service checks of the running daemon against real servers
on loopback (sshd, vsftpd, dovecot, an SMTP server, nginx, telnetd and
leafnode behind the tests' inetd), an NTP responder of the tests' own, and
stand-ins for servers that misbehave."""
import contextlib
import struct
import time

import pytest

from conftest import run_agent
from daemon import running_agent, wait_until
from servers import (StandIn, UdpStandIn, ask, closed_port, dovecot, leafnode, nginx, recv_for, smtpd, sshd,
                     telnetd, vsftpd)

NOTSUPPORTED = "KVR_NOTSUPPORTED"
TIMEOUT = 2
NTP_EPOCH = 2208988800
SOURCE = "127.0.0.3"


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    """Every check of this daemon connects from SourceIP."""
    with running_agent(tmp_path_factory.mktemp("services"), Timeout=TIMEOUT, DebugLevel=4, SourceIP=SOURCE) as a:
        yield a


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    """Every real server, by service name: (server, port)."""
    folder = tmp_path_factory.mktemp("servers")
    with contextlib.ExitStack() as stack:
        start = lambda fixture: stack.enter_context(fixture(folder / fixture.__name__))
        mail = start(dovecot)
        web = stack.enter_context(nginx(folder / "nginx", {"index.html": b"ok\n"}))
        yield {
            "ssh": (start(sshd), None), "ftp": (start(vsftpd), None), "smtp": (start(smtpd), None),
            "pop": (mail, mail.port), "imap": (mail, mail.imap_port), "http": (web, None),
            "telnet": (start(telnetd), None), "nntp": (start(leafnode), None),
        }


# What each server's log shows of the agent's answer or goodbye.
SERVER_SAW = {
    "ssh": ["Remote protocol version 2.0, remote software version kavrel_agent"],
    "ftp": [f'FTP command: Client "{SOURCE}", "QUIT"'],
    "pop": ["pop3-login: Info: Disconnected: Aborted login by logging out", f"rip={SOURCE}"],
    "imap": ["imap-login: Info: Disconnected: Aborted login by logging out", f"rip={SOURCE}"],
}


@pytest.mark.parametrize("service", ["ssh", "ftp", "smtp", "pop", "imap", "http", "telnet", "nntp"])
def test_real_server_answers(agent, real, service):
    server, port = real[service]
    port = port or server.port
    before = len(server.log())
    assert ask(agent, f"net.tcp.service[{service},127.0.0.1,{port}]")[0] == "1"
    perf, seconds = ask(agent, f"net.tcp.service.perf[{service},,{port}]")
    assert 0.0001 <= float(perf) < seconds
    saw = SERVER_SAW.get(service, [])
    assert wait_until(lambda: all(text in server.log()[before:] for text in saw), 5), server.log()[before:]


def test_tcp_service_and_port_only_connect(agent):
    with StandIn(lambda conn, record: record.append((conn.getpeername()[0], recv_for(conn, 5)))) as server:
        for key in ["net.tcp.service[tcp,,{}]", "net.tcp.port[,{}]", "net.tcp.port[127.0.0.1,{}]"]:
            assert ask(agent, key.format(server.port))[0] == "1"
    assert server.record == [(SOURCE, b"")] * 3


@pytest.mark.parametrize("service", ["ssh", "smtp", "ftp", "http", "pop", "nntp", "imap", "tcp", "telnet", "ntp"])
def test_closed_port_answers_0(agent, service):
    port = closed_port()
    assert ask(agent, f"net.tcp.service[{service},,{port}]")[0] == "0"
    assert ask(agent, f"net.tcp.service.perf[{service},,{port}]")[0] == "0.000000"


def test_port_check_of_a_closed_port_answers_0(agent):
    assert ask(agent, f"net.tcp.port[,{closed_port()}]")[0] == "0"


@pytest.mark.parametrize("key", [
    "net.tcp.port", "net.tcp.port[]", "net.tcp.port[127.0.0.1]", "net.tcp.port[,]", "net.tcp.port[,70000]",
    "net.tcp.port[,http]", "net.tcp.port[a,1,2]",
    "net.tcp.service", "net.tcp.service[]", "net.tcp.service[ldap]", "net.tcp.service[SSH]",
    "net.tcp.service[tcp]", "net.tcp.service[tcp,127.0.0.1]", "net.tcp.service[ssh,,abc]",
    "net.tcp.service[ssh,,65536]", "net.tcp.service[ssh,,22,x]", "net.tcp.service.perf[tcp]",
    "net.tcp.service.perf[ldap,,389]",
])
def test_parameter_errors_are_unsupported(agent, key):
    assert ask(agent, key)[0] == NOTSUPPORTED


def greets_and_records(greeting):
    """A stand-in that greets and records everything the client sends."""
    def handler(conn, record):
        conn.sendall(greeting)
        record.append(recv_for(conn, 5))
    return handler


@pytest.mark.parametrize("service, greeting, goodbye", [
    ("smtp", b"220 mail ESMTP\r\n", b"QUIT\n"),
    ("ftp", b"220 ftp\r\n", b"QUIT\n"),
    ("pop", b"+OK ready\r\n", b"QUIT\n"),
    ("nntp", b"200 news\r\n", b"QUIT\n"),
    ("imap", b"* OK ready\r\n", b"a1 LOGOUT\n"),
    # A wrong greeting gets no goodbye.
    ("smtp", b"554 go away\r\n", b""),
    ("pop", b"-ERR busy\r\n", b""),
    ("imap", b"* BYE\r\n", b""),
])
def test_goodbye_bytes(agent, service, greeting, goodbye):
    with StandIn(greets_and_records(greeting)) as server:
        answer, _ = ask(agent, f"net.tcp.service[{service},,{server.port}]")
    assert server.record == [goodbye]
    assert answer == ("1" if goodbye else "0")


def test_wrong_greeting_logs_the_content_error(agent):
    with StandIn(greets_and_records(b"554 go away\r\n")) as server:
        ask(agent, f"net.tcp.service[smtp,,{server.port}]")
    assert "TCP expect content error: expected [220] received [554 go away" in agent.log()


@pytest.mark.parametrize("greeting, answer, value", [
    (b"SSH-2.0-OpenSSH_9.2p1 Debian\r\n", b"SSH-2.0-kavrel_agent\n", "1"),
    (b"SSH-1.99-Server\r\n", b"SSH-1.99-kavrel_agent\n", "1"),
    (b"HTTP/1.1 400 Bad Request\r\n", b"0\n", "0"),
])
def test_ssh_answer_bytes(agent, greeting, answer, value):
    with StandIn(greets_and_records(greeting)) as server:
        assert ask(agent, f"net.tcp.service[ssh,,{server.port}]")[0] == value
    assert server.record == [answer]


def silent(conn, record):
    recv_for(conn, 10)


def endless_negotiation(conn, record):
    """Asks the client to DO one option after another, for up to 10 s."""
    conn.setblocking(False)
    end = time.monotonic() + 10
    option = 0
    while time.monotonic() < end:
        try:
            conn.send(bytes([255, 253, option % 250 + 5]))
            conn.recv(4096)
        except BlockingIOError:
            pass
        except OSError:
            return
        option += 1
        time.sleep(0.001)


def hangs_up_mid_negotiation(conn, record):
    """Asks for many options at once and closes: the answers after the
    first meet a closed connection."""
    conn.sendall(bytes([255, 253, 1]) * 50)


@pytest.mark.parametrize("service, handler", [
    ("smtp", silent), ("ssh", silent), ("telnet", silent), ("telnet", endless_negotiation),
    ("telnet", hangs_up_mid_negotiation),
])
def test_misbehaving_server_answers_0_within_timeout(agent, service, handler):
    with StandIn(handler) as server:
        answer, seconds = ask(agent, f"net.tcp.service[{service},,{server.port}]")
    assert answer == "0"
    assert seconds < TIMEOUT + 1.5


def test_foreground_check_outlives_a_peer_that_hangs_up(write_config):
    config = write_config("Hostname=kvr-test-host\n")
    with StandIn(hangs_up_mid_negotiation) as server:
        key = f"net.tcp.service[telnet,127.0.0.1,{server.port}]"
        done = run_agent("-t", key, config=config, timeout=30)
    assert done.returncode == 0
    assert done.stdout.endswith(b" [u|0]\n")


def ntp_reply(request, receive):
    """A server's reply: version 3, mode 4 (server), stratum 2, the
    client's transmit time as originate, `receive` and transmit times."""
    fixed = lambda t: struct.pack(">II", int(t), int((t % 1) * 2**32))
    return bytes([0x1C, 2, 8, 0xEC]) + bytes(12) + fixed(receive) + request[40:48] + fixed(receive) + \
        fixed(receive)


def test_ntp_answers_the_servers_clock_in_unix_seconds(agent):
    receive = 3900000000.75
    with UdpStandIn(lambda request: ntp_reply(request, receive)) as server:
        sent = time.time()
        answer, _ = ask(agent, f"net.tcp.service[ntp,,{server.port}]")
        perf, _ = ask(agent, f"net.tcp.service.perf[service.ntp,,{server.port}]")
    assert answer == str(int(receive) - NTP_EPOCH)
    assert float(perf) >= 0.0001
    request = server.requests[0]
    assert len(request) == 48
    assert request[:4] == bytes([0x19, 15, 8, 0])  # version 3, mode 1 (client), stratum 15, poll 8
    assert request[4:40] == bytes(36)
    seconds, fraction = struct.unpack(">II", request[40:48])
    assert abs(seconds + fraction / 2**32 - NTP_EPOCH - sent) < 5


@pytest.mark.parametrize("reply", [None, b"", b"\x1c" * 47], ids=["silent", "empty", "short"])
def test_ntp_without_a_whole_reply_answers_0_within_timeout(agent, reply):
    with UdpStandIn(lambda request: reply) as server:
        answer, seconds = ask(agent, f"net.tcp.service[ntp,,{server.port}]")
    assert answer == "0"
    assert seconds < TIMEOUT + 1.5
