"""Web page items of the running daemon against a real nginx on loopback,
and stand-ins for servers that never finish a response."""
import random
import re
import socket
import time

import pytest

from daemon import running_agent, wait_until
from servers import StandIn, ask, banner, closed_port, nginx, recv_for

# One nginx for the module: several of them would race for the same port 80.
pytestmark = pytest.mark.xdist_group("web")

NOTSUPPORTED = "KVR_NOTSUPPORTED"
TIMEOUT = 2
BIG = b"x" * 70000 + b"\nTAIL-MARK\n"
FILES = {
    "index.html": b"index page\n",
    "page.txt": b"first line\r\nsecond line\r\n\r\n\n",
    "big.txt": BIG,
}


def free_port_80_address():
    """A loopback address other than 127.0.0.1 whose port 80 is free now, to
    show the default port; None when there is none. The candidates are tried
    in a random order, so that suites running side by side rarely pick the
    same one between the check and nginx's bind."""
    for last in random.sample(range(200, 250), 50):
        address = f"127.0.0.{last}"
        with socket.socket() as s:
            try:
                s.bind((address, 80))
                return address
            except OSError:
                continue
    return None


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    address80 = free_port_80_address()
    with nginx(tmp_path_factory.mktemp("nginx"), FILES,
               extra_listen=[(address80, 80)] if address80 else ()) as server:
        server.address80 = address80
        yield server


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    with running_agent(tmp_path_factory.mktemp("web"), Timeout=TIMEOUT) as a:
        yield a


def fetch(agent, web, key):
    """The daemon's answer to `key` and the access log line of the request
    it made: client address, Host header, request line."""
    before = len(web.log().splitlines())
    answer, _ = ask(agent, key)
    assert wait_until(lambda: len(web.log().splitlines()) > before, 5), answer
    return answer, web.log().splitlines()[-1]


def summary(text):
    """Length, start and end of a text: enough to compare long answers."""
    return len(text), text[:40], text[-40:]


def without_date(response):
    return re.sub(r"\r\nDate: [^\r\n]*", "", response)


def test_get_returns_status_line_headers_and_body_without_trailing_line_ends(agent, web):
    plain = banner(web.address, web.port, b"GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Connection: close\r\n\r\n").decode()
    answer, request = fetch(agent, web, f"web.page.get[127.0.0.1,page.txt,{web.port}]")
    assert answer.startswith("HTTP/1.1 200 OK\r\n")
    assert answer.endswith("\r\n\r\nfirst line\r\nsecond line")
    assert without_date(answer) == without_date(plain).rstrip("\r\n")
    assert request == '127.0.0.1 127.0.0.1 "GET /page.txt HTTP/1.1"'


@pytest.mark.parametrize("params, request_line", [
    ("127.0.0.1,,{port}", "GET / HTTP/1.1"),
    ("127.0.0.1,index.html,{port}", "GET /index.html HTTP/1.1"),
    # The request adds the slash: one given in the path doubles it.
    ("127.0.0.1,/index.html,{port}", "GET //index.html HTTP/1.1"),
    # A port above 65535 is taken modulo 65536.
    ("127.0.0.1,index.html,{port65536}", "GET /index.html HTTP/1.1"),
    # Blanks may stand around the digits; the port is the number.
    ("127.0.0.1,index.html,{port} ", "GET /index.html HTTP/1.1"),
    ('127.0.0.1,index.html," {port} "', "GET /index.html HTTP/1.1"),
])
def test_request_line(agent, web, params, request_line):
    key = f"web.page.get[{params.format(port=web.port, port65536=web.port + 65536)}]"
    answer, request = fetch(agent, web, key)
    assert answer.startswith("HTTP/1.1 "), answer
    assert request == f'127.0.0.1 127.0.0.1 "{request_line}"'


@pytest.mark.parametrize("params", ["{a}", "{a},", "{a},,"])
def test_port_defaults_to_80(agent, web, params):
    if web.address80 is None:
        pytest.skip("no loopback address with a free port 80")
    answer, request = fetch(agent, web, f"web.page.get[{params.format(a=web.address80)}]")
    assert answer.endswith("\r\n\r\nindex page")
    assert request == f'127.0.0.1 {web.address80} "GET / HTTP/1.1"'


def test_get_cuts_a_long_response_at_65535_bytes(agent, web):
    answer, _ = ask(agent, f"web.page.get[127.0.0.1,big.txt,{web.port}]")
    assert len(answer) == 65535 and answer[-10:] == "x" * 10


@pytest.mark.parametrize("path, regexp, length, expected", [
    ("page.txt", "second l[a-z]+", "", "second line"),
    ("page.txt", "second l[a-z]+", "6", "second"),
    ("page.txt", "HTTP/1\\.1 [0-9]+", "", "HTTP/1.1 200"),  # the headers are searched too
    ("page.txt", "no such text", "", "EOF"),
    # A match is cut to 65535 bytes whatever the length asks for.
    ("big.txt", "xxx+", "", "x" * 65535),
    ("big.txt", "xxx+", "100000", "x" * 65535),
    # The page is searched beyond the 64 KB that web.page.get keeps.
    ("big.txt", "TAIL-[A-Z]+", "", "TAIL-MARK"),
], ids=lambda v: v if len(v) < 20 else f"{len(v)}-bytes")
def test_regexp_value(agent, web, path, regexp, length, expected):
    answer, _ = ask(agent, f"web.page.regexp[127.0.0.1,{path},{web.port},{regexp},{length}]")
    assert summary(answer) == summary(expected)


def test_regexp_with_length_0_answers_an_empty_text(agent, web):
    reply = agent.query_raw(b"web.page.regexp[127.0.0.1,page.txt,%d,second,0]\n" % web.port)
    assert reply == b"KVRD\x01" + bytes(8)


def test_perf_gives_seconds(agent, web):
    answer, seconds = ask(agent, f"web.page.perf[127.0.0.1,index.html,{web.port}]")
    assert 0 < float(answer) < seconds


@pytest.mark.parametrize("key", [
    "web.page.get", "web.page.get[]", "web.page.get[,index.html,80]", "web.page.get[127.0.0.1,,abc]",
    "web.page.get[127.0.0.1,,-1]", "web.page.get[127.0.0.1,,8.0]", "web.page.get[127.0.0.1,,80,x]",
    "web.page.perf[]", "web.page.perf[127.0.0.1,,80,x]",
    "web.page.regexp[127.0.0.1,,80]", "web.page.regexp[127.0.0.1,,80,]",
    "web.page.regexp[127.0.0.1,,80,x,abc]", "web.page.regexp[127.0.0.1,,80,x,-1]",
    "web.page.regexp[127.0.0.1,,80,x,1,y]",
    # A line break in the host or path would let the key write request headers.
    "web.page.get[127.0.0.1,a\r\nX-Injected: 1,80]", "web.page.perf[127.0.0.1,a\nb,80]",
    "web.page.regexp[127.0.0.1\r\nHost: x,,80,x]", "web.page.get[127.0.0.1,a\x01,80]",
])
def test_parameter_errors_are_unsupported(agent, key):
    assert ask(agent, key)[0] == NOTSUPPORTED


def never_closes(conn, record):
    """Answers the request's head and keeps the connection open."""
    recv_for(conn, 0.2)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial")
    recv_for(conn, 10)  # until the agent gives up


def trickles(conn, record):
    """Sends a response one byte every 0.1 s, for longer than Timeout."""
    recv_for(conn, 0.2)
    for byte in b"HTTP/1.1 200 OK\r\n\r\n" + b"." * 100:
        try:
            conn.sendall(bytes([byte]))
        except OSError:
            return
        time.sleep(0.1)


def silent(conn, record):
    recv_for(conn, 10)  # until the agent gives up


@pytest.mark.parametrize("handler, key, failed", [
    (never_closes, "get", "EOF"), (never_closes, "regexp", "EOF"), (never_closes, "perf", "0.000000"),
    (trickles, "get", "EOF"), (silent, "perf", "0.000000"),
])
def test_unfinished_response_fails_within_timeout(agent, handler, key, failed):
    with StandIn(handler) as server:
        params = f"127.0.0.1,,{server.port}" + (",OK" if key == "regexp" else "")
        answer, seconds = ask(agent, f"web.page.{key}[{params}]")
    assert answer == failed
    assert TIMEOUT - 0.5 < seconds < TIMEOUT + 1.5


def test_refused_connection_fails_at_once(agent):
    port = closed_port()
    for key, failed in [("get", "EOF"), ("regexp", "EOF"), ("perf", "0.000000")]:
        params = f"127.0.0.1,,{port}" + (",OK" if key == "regexp" else "")
        answer, seconds = ask(agent, f"web.page.{key}[{params}]")
        assert answer == failed and seconds < 1


def test_fetch_comes_from_source_ip(tmp_path, web):
    with running_agent(tmp_path, SourceIP="127.0.0.3") as a:
        answer, request = fetch(a, web, f"web.page.get[127.0.0.1,index.html,{web.port}]")
    assert answer.endswith("index page")
    assert request == '127.0.0.3 127.0.0.1 "GET /index.html HTTP/1.1"'
