"""DNS items of the running daemon against nsd serving a zone of the test's
own, and against a stand-in for answers that no real server gives. The
daemon runs in a mount namespace whose resolv.conf names the nsd address,
so that keys without an address are answered on this machine too."""
import shlex
import socket
import struct
import threading
import time

import pytest

from conftest import AGENT
from daemon import running_agent
from dns_servers import StandIn, a_record, dig, free_dns_address, nsd_server, private_resolver, qname, reply
from platform_items import Items, NOTSUPPORTED

ZONE = "kvr.test"
TIMEOUT = 3
LONG_TXT = [f"record-{i:02d}-" + "x" * 50 for i in range(20)]
ZONE_TEXT = f"""$ORIGIN {ZONE}.
$TTL 3600
@ IN SOA ns1 hostmaster 3000000000 7200 3600 1209600 300
@ IN NS ns1
@ IN MX 10 mail
@ IN MX 20 mail2
ns1 IN A 127.0.0.1
host IN A 192.0.2.1
www IN CNAME host
ptr IN PTR host.{ZONE}.
txt IN TXT "hello" "world"
hinfo IN HINFO "PC-Intel" "Linux"
minfo IN MINFO admin errors
_ldap._tcp IN SRV 10 60 389 host
wks IN WKS 192.0.2.1 tcp ftp ssh smtp
null IN NULL \\# 3 010203
""" + "".join(f'long IN TXT "{t}"\n' for t in LONG_TXT)


def line(owner, rtype, data):
    return f"{owner:<20} {rtype:<8}{data}"


@pytest.fixture(scope="module")
def nsd(tmp_path_factory):
    with nsd_server(tmp_path_factory.mktemp("nsd"), ZONE, ZONE_TEXT) as address:
        yield address


class Behaviour:
    """The stand-in's answers, chosen by the first label of the name asked up
    to its first "-"; counts the queries each whole label got."""

    def __init__(self):
        self.queries = {}
        self.lock = threading.Lock()

    def __call__(self, query, over_tcp):
        label = qname(query).split(".")[0]
        with self.lock:
            self.queries[label] = self.queries.get(label, 0) + 1
        label = label.split("-")[0]
        own = struct.pack(">H", 0xC000 | (len(reply(query))))  # a pointer to the record's own owner name
        if label == "loop":
            return reply(query, own + struct.pack(">HHIH", 1, 1, 60, 4) + b"\x7f\0\0\1", answers=1)
        if label == "cut":  # the second record claims 100 bytes of data and brings 5
            return reply(query, a_record("192.0.2.7") + b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, 100) + b"\x04abcd",
                         answers=2)
        if label == "count":
            return reply(query, a_record("192.0.2.8"), answers=5)
        if label == "oversized":  # a datagram beyond 512 bytes, owner names not compressed
            owner = b"".join(bytes([len(x)]) + x.encode() for x in qname(query).split(".")) + b"\0"
            return reply(query, b"".join(a_record(f"192.0.2.{i}", owner) for i in range(30)), answers=30)
        if label == "tcsilent":  # truncated over UDP, then silent on the TCP connection
            return None if over_tcp else reply(query, flags=0x8780)
        return None  # "silent": no answer at all


@pytest.fixture(scope="module")
def stand_in():
    behaviour = Behaviour()
    with StandIn(free_dns_address(), behaviour) as server:
        server.behaviour = behaviour
        yield server


@pytest.fixture(scope="module")
def items(tmp_path_factory, nsd):
    directory = tmp_path_factory.mktemp("dns-agent")
    wrapper = directory / "kavrel_zudora"
    argv = private_resolver([AGENT.resolve()], directory, nsd)
    wrapper.write_text("#!/bin/sh\nexec " + " ".join(shlex.quote(str(a)) for a in argv) + ' "$@"\n')
    wrapper.chmod(0o755)
    with running_agent(directory, program=wrapper, Timeout=TIMEOUT) as agent:
        yield Items(agent, None)


def test_nsd_answers_a_plain_client(nsd):
    assert dig(nsd, f"txt.{ZONE}", "TXT") == '"hello" "world"\n'
    assert dig(nsd, f"long.{ZONE}", "TXT", "+tcp").count("record-") == len(LONG_TXT)


def wks_services():
    return " ".join(socket.getservbyport(p, "tcp") for p in (21, 22, 25))


@pytest.mark.parametrize("name,rtype,want", [
    (ZONE, "", [line(ZONE, "SOA", f" ns1.{ZONE} hostmaster.{ZONE} 3000000000 7200 3600 1209600 300")]),
    (ZONE, "NS", [line(ZONE, "NS", f" ns1.{ZONE}")]),
    (ZONE, "mx", [line(ZONE, "MX", f" 10 mail.{ZONE}"), line(ZONE, "MX", f" 20 mail2.{ZONE}")]),
    (f"host.{ZONE}", "A", [line(f"host.{ZONE}", "A", " 192.0.2.1")]),
    (f"www.{ZONE}", "CNAME", [line(f"www.{ZONE}", "CNAME", f" host.{ZONE}")]),
    (f"www.{ZONE}", "A", [line(f"www.{ZONE}", "CNAME", f" host.{ZONE}"), line(f"host.{ZONE}", "A", " 192.0.2.1")]),
    (f"ptr.{ZONE}", "PTR", [line(f"ptr.{ZONE}", "PTR", f" host.{ZONE}")]),
    (f"txt.{ZONE}", "TXT", [line(f"txt.{ZONE}", "TXT", ' "helloworld"')]),
    (f"hinfo.{ZONE}", "HINFO", [line(f"hinfo.{ZONE}", "HINFO", ' "PC-Intel" "Linux"')]),
    (f"minfo.{ZONE}", "MINFO", [line(f"minfo.{ZONE}", "MINFO", f" admin.{ZONE} errors.{ZONE}")]),
    (f"_ldap._tcp.{ZONE}", "SRV", [line(f"_ldap._tcp.{ZONE}", "SRV", f" 10 60 389 host.{ZONE}")]),
    (f"wks.{ZONE}", "WKS", None),
    (f"null.{ZONE}", "NULL", [line(f"null.{ZONE}", "NULL", " len:3")]),
])
def test_record_lines(items, nsd, name, rtype, want):
    if want is None:
        want = [line(name, "WKS", " 192.0.2.1 tcp " + wks_services())]
    assert items.ask(f"net.dns.record[{nsd},{name},{rtype}]") == "\n".join(want)
    assert items.ask(f"net.tcp.dns.query[{nsd},{name},{rtype}]") == "\n".join(want)


@pytest.mark.parametrize("params,want", [
    (f"{ZONE}", 1),
    (f"host.{ZONE},A", 1),
    (f"nx.{ZONE},A", 0),      # NXDOMAIN is an answer of 0, not a failure
    (f"host.{ZONE},MX", 0),   # no record of that type
    (f"elsewhere.test,A", 0),  # refused: nsd serves only its zone
])
def test_dns_says_whether_there_was_an_answer(items, nsd, params, want):
    assert items.number(f"net.dns[{nsd},{params}]") == want
    assert items.number(f"net.tcp.dns[{nsd},{params}]") == want


@pytest.mark.parametrize("key", [
    "net.dns.record[{ip},nx.kvr.test,A]",
    "net.dns.record[{ip},host.kvr.test,MX]",
    "net.dns[{ip},kvr.test,AAAA]",
    "net.dns[{ip},kvr.test,SOA,1,2,extra]",
    "net.dns[127.0.0.256,kvr.test]",
    "net.dns[localhost,kvr.test]",
    "net.dns.record[example,kvr.test]",
])
def test_failures(items, nsd, key):
    assert items.fails(key.format(ip=nsd))


def test_answer_longer_than_the_buffer_gives_the_whole_records_inside_it(items, nsd):
    # Over UDP nsd truncates; over TCP the whole answer is about 1.5 kB.
    text = items.ask(f"net.dns.record[{nsd},long.{ZONE},TXT]")
    lines = text.split("\n")
    assert 0 < len(lines) < len(LONG_TXT)
    assert lines == [line(f"long.{ZONE}", "TXT", f' "{t}"') for t in LONG_TXT[:len(lines)]]
    assert items.number(f"net.dns[{nsd},long.{ZONE},TXT]") == 1


def test_keys_without_an_address_ask_the_configured_resolver(items):
    assert items.number(f"net.dns[,{ZONE}]") == 1
    assert items.ask(f"net.dns.record[,host.{ZONE},A]") == line(f"host.{ZONE}", "A", " 192.0.2.1")
    # The default zone lies outside the local server's: refused, so 0.
    assert items.number("net.dns") == 0


@pytest.mark.parametrize("label,want", [
    ("loop", None),  # a name that cannot be expanded fails the item
    ("cut", line("cut.stub.test", "A", " 192.0.2.7")),
    ("count", line("count.stub.test", "A", " 192.0.2.8")),
    # 37 bytes of header and question, then 35 a record: 13 whole ones in 512
    ("oversized", "\n".join(line("oversized.stub.test", "A", f" 192.0.2.{i}") for i in range(13))),
], ids=["loop", "cut", "count", "oversized"])
def test_broken_answers(items, stand_in, label, want):
    start = time.monotonic()
    assert items.ask(f"net.dns.record[{stand_in.address},{label}.stub.test,A]") == want
    assert items.number(f"net.dns[{stand_in.address},{label}.stub.test,A]") == 1
    assert time.monotonic() - start < 2


@pytest.mark.parametrize("label,params,queries", [
    ("silent", "1,2", 2),    # the timeout and count of the key, within Timeout
    ("silent", "1,3", 3),    # every try while time is left, the last one in what is left
    ("silent", "30,5", 1),   # one try of what Timeout leaves, not 150 s
    ("tcsilent", "30,5", 2),  # truncated over UDP, then silent over TCP
])
def test_queries_end_within_timeout(items, stand_in, label, params, queries):
    name = f"{label}-{params.replace(',', '-')}.stub.test"
    start = time.monotonic()
    assert items.number(f"net.dns[{stand_in.address},{name},A,{params}]") == 0
    elapsed = time.monotonic() - start
    assert elapsed < TIMEOUT + 1
    assert stand_in.behaviour.queries[name.split(".")[0]] == queries
