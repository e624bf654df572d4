"""The active protocol as a server sees it: the check-list request, the
"agent data" uploads, values of keys that cannot be evaluated, and what the
agent does when an upload fails or is refused."""
import re
import socket

import pytest

from active_helpers import HOST, active_agent, log_key
from active_server import ActiveServer, Reply, check
from daemon import alive, frame, unframe, wait_until

NOTSUPPORTED = "KVR_NOTSUPPORTED"


def first_request(server, timeout=10):
    assert server.wait(lambda s: s.requests(), timeout), "no check-list request"
    return server.exchanges("active checks")[0]


@pytest.mark.parametrize("settings, expected", [
    # ListenPort stays 10050 (no listener here), so "port" is left out.
    ({"StartAgents": 0, "ListenPort": 10050}, lambda agent: {"request": "active checks", "host": HOST}),
    # Only the first ListenIP address is named.
    ({"ListenIP": "127.0.0.1,127.0.0.2", "Server": "127.0.0.1,127.0.0.2"},
     lambda agent: {"request": "active checks", "host": HOST, "ip": "127.0.0.1", "port": agent.port}),
], ids=["defaults", "listen-ip-and-port"])
def test_request_members(tmp_path, settings, expected):
    with ActiveServer() as server, active_agent(tmp_path, server, **settings) as agent:
        request = first_request(server)
        # Member order counts too: list() keeps the order of the text.
        assert list(request.message.items()) == list(expected(agent).items())
        if "ListenIP" in settings:
            # Building "ip" left the setting whole: both addresses still answer.
            for address in settings["ListenIP"].split(","):
                with socket.create_connection((address, agent.port), timeout=10) as sock:
                    sock.sendall(frame(b"agent.ping"))
                    reply = b""
                    while chunk := sock.recv(4096):
                        reply += chunk
                assert unframe(reply) == b"1", address


def test_uploads_members_batches_and_unsupported_keys(tmp_path):
    """Upload members in order with the optional ones only when not 0, one
    upload per BufferSend, and keys that cannot be evaluated uploaded once as
    not supported, then left alone until the next list."""
    log = tmp_path / "app.log"
    log.write_text("one\ntwo\n")
    missing = tmp_path / "missing.log"
    unsupported = [
        "no.such.key",
        "eventlog[System]",
        "log",                                    # not "log[": an ordinary key, refused by the registry
        log_key(log, "", "", "0"),                # maxlines below 1
        log_key(log, "", "", "1001"),             # maxlines above 1000
        log_key(log, "", "", "", "SKIP"),         # modes are compared case-sensitively
        log_key(log, "", "", "", "all", "sixth"),  # six parameters
    ]
    checks = [check("agent.ping", key_orig="ping"), check(log_key(log)),
              check(log_key(missing), lastlogsize=7)] + [check(k) for k in unsupported]
    with ActiveServer(checks=checks) as server, \
            active_agent(tmp_path, server, BufferSend=2, DebugLevel=4, LogFileSize=0) as agent:
        assert server.wait(lambda s: len(s.values("ping")) >= 3 and len(s.uploads()) >= 2, 15), agent.log()
        log_text = agent.log()

    uploads = server.exchanges("agent data")
    for upload in uploads:
        assert list(upload.message) == ["request", "data", "clock", "ns"]
        assert upload.message["request"] == "agent data"
        assert 0 <= upload.message["ns"] < 10 ** 9
    # BufferSend 2 in whole seconds: consecutive uploads are more than a second apart.
    times = [u.time for u in uploads]
    assert all(b - a > 1.0 for a, b in zip(times, times[1:])), times
    assert re.search(r"Will not send now\. Now \d+ lastsent \d+ < 2\n", log_text)

    members = {}
    for value in server.values():
        assert value["host"] == HOST
        members.setdefault(value["key"], list(value))
    assert members["ping"] == ["host", "key", "value", "clock", "ns"]
    assert members[log_key(log)] == ["host", "key", "value", "lastlogsize", "clock", "ns"]
    assert [(v["value"], v["lastlogsize"]) for v in server.values(log_key(log))] == [("one", 4), ("two", 8)]
    # The notice of a log check carries the position it stopped at.
    assert [(v["value"], v["lastlogsize"]) for v in server.values(log_key(missing))] == [(NOTSUPPORTED, 7)]

    for key in unsupported:
        assert server.lines(key) == [NOTSUPPORTED], key
        assert "lastlogsize" not in server.values(key)[0]
        assert log_text.count(f"Active check [{key}] is not supported. Disabled.") == 1, key
    assert set(server.lines("ping")) == {"1"}


def test_failed_uploads_keep_their_values(tmp_path):
    """An upload that finds no server, no reply, a broken connection or a
    reply that never comes keeps its values for the next one; a "failed" answer or a huge reply
    still empties the buffer. Each run of failures is logged once when it
    starts and once when it ends."""
    huge = Reply(b'{"response":"success","info":"' + b"x" * (10 << 20) + b'"}')
    answers = ["close", "reset", "ok", "failed", huge, "stall", "ok"]
    with ActiveServer(checks=[check("agent.ping")], stall_seconds=10) as server:
        server.script("agent data", *answers)
        with active_agent(tmp_path, server, BufferSend=1, Timeout=2) as agent:
            assert server.wait(lambda s: len(s.exchanges("agent data")) >= len(answers), 30), agent.log()
            server.refuse()
            assert wait_until(lambda: "started to fail ([connect] " in agent.log(), 10), agent.log()
            refused_at = len(server.exchanges("agent data"))
            server.accept()
            assert server.wait(lambda s: len(s.exchanges("agent data")) > refused_at, 10), agent.log()
            # The server records the upload before the agent has read the
            # answer and logged that uploads work again.
            working = f"active check data upload to [{server.address}] is working again"
            assert wait_until(lambda: agent.log().count(working) >= 3, 10), agent.log()
            assert agent.query("agent.ping") == "1"
            assert all(alive(p) for p in agent.workers)
            log_text = agent.log()

    uploads = server.exchanges("agent data")
    stamps = [[(v["clock"], v["ns"]) for v in u.message["data"]] for u in uploads]
    for i, upload in enumerate(uploads[:len(answers)]):
        later = {s for batch in stamps[i + 1:] for s in batch}
        if upload.answer in ("close", "reset", "stall"):
            # Not taken by the server: the agent sends the same values again.
            assert set(stamps[i]) <= later, (i, upload.answer)
        else:
            assert not set(stamps[i]) & later, (i, upload.answer)
    address = f"[{server.address}]"
    assert log_text.count(f"active check data upload to {address} started to fail ([recv] ") == 2
    assert log_text.count(f"active check data upload to {address} started to fail ([connect] ") == 1
    assert log_text.count(f"active check data upload to {address} is working again") == 3


def test_full_buffer_makes_room_without_losing_log_lines(tmp_path):
    """BufferSize 6 while the server takes no upload. The first pass stores
    agent.ping and one log line; in the second every log check's file has
    gone, so five notices and a new agent.ping value arrive at a buffer that
    fills: the new agent.ping replaces the old one, the last notice (the log
    check's own) replaces the oldest normal value, and the log line stays."""
    empties = [tmp_path / f"empty{i}.log" for i in range(4)]
    for path in empties:
        path.write_text("")
    lines = tmp_path / "lines.log"
    lines.write_text("kept\n")
    keys = [log_key(p) for p in empties] + ["agent.ping", log_key(lines)]
    with ActiveServer(checks=[check(k, delay=3) for k in keys]) as server:
        server.set_default("agent data", "reset")
        with active_agent(tmp_path, server, BufferSize=6, BufferSend=3600, DebugLevel=4, LogFileSize=0) as agent:
            assert wait_until(lambda: "End of process_active_checks()" in agent.log(), 10), agent.log()
            for path in empties + [lines]:
                path.unlink()
            # Wait for an upload attempt that holds the log check's own notice.
            last = (log_key(lines), NOTSUPPORTED)
            assert server.wait(lambda s: any(u["data"] and (u["data"][-1]["key"], u["data"][-1]["value"]) == last
                                             for u in s.uploads(accepted_only=False)), 15), agent.log()
            server.set_default("agent data", "ok")
            assert server.wait(lambda s: s.values(), 10), agent.log()

    final = [(v["key"], v["value"]) for v in server.values()]
    assert final == [(log_key(lines), "kept")] + [(k, NOTSUPPORTED) for k in keys[1:4]] + \
        [("agent.ping", "1"), (log_key(lines), NOTSUPPORTED)]
    # The agent.ping value is the second pass's: it came after that pass's notices.
    clocks = {v["key"]: (v["clock"], v["ns"]) for v in server.values()[:5]}
    assert clocks["agent.ping"] > clocks[keys[1]]
