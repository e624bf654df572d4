"""Passive checks against the real daemon on a loopback port."""
import struct
import time

import pytest

from daemon import HEADER, frame, running_agent, unframe, wait_until


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    with running_agent(tmp_path_factory.mktemp("passive"), Timeout=2, DebugLevel=4,
                       UserParameter=["kvr.echo[*],echo [$1]", "kvr.blank,printf ' \\n'"]) as a:
        yield a


@pytest.mark.parametrize("framed", [False, True])
def test_answer_is_always_framed(agent, framed):
    payload = frame(b"agent.ping") if framed else b"agent.ping\n"
    assert agent.query_raw(payload) == HEADER + struct.pack("<Q", 1) + b"1"


@pytest.mark.parametrize("key,answer", [
    ("no.such.key", "KVR_NOTSUPPORTED"),
    ("agent.ping[x]", "KVR_NOTSUPPORTED"),
    ("kvr.echo[a b]", "[a b]"),
    ("kvr.blank", ""),
    ("system.run[echo test]", "KVR_NOTSUPPORTED"),
])
def test_keys(agent, key, answer):
    assert agent.query(key) == answer


def test_only_line_ends_are_trimmed(agent):
    assert unframe(agent.query_raw(b"agent.ping\r\n")) == b"1"
    assert unframe(agent.query_raw(b"agent.ping \r\n")) == b"KVR_NOTSUPPORTED"


def test_peer_outside_server_gets_no_answer(agent):
    start = time.monotonic()
    assert agent.query_raw(b"agent.ping\n", source="127.0.0.2") == b""
    assert time.monotonic() - start < 1
    assert wait_until(lambda: "Listener error: Connection from [127.0.0.2] rejected. "
                              "Allowed server is [127.0.0.1]." in agent.log(), 5)


def test_silent_client_dropped_after_timeout(agent):
    start = time.monotonic()
    assert agent.query_raw(b"", timeout=10) == b""
    assert 1.5 < time.monotonic() - start < 5
    assert "Process listener error: KVR_TCP_READ() failed: [4] Interrupted system call" in agent.log()


def test_oversized_frame_refused(agent):
    payload = HEADER + struct.pack("<Q", 134217729)
    start = time.monotonic()
    assert agent.query_raw(payload) == b""
    assert time.monotonic() - start < 1
    assert "Message size 134217729 exceeds the maximum size 134217728 bytes. Message ignored." in agent.log()
    assert agent.query("agent.ping") == "1"


@pytest.mark.parametrize("length,answer", [(2000, "[" + "x" * 2000 + "]"), (3000, "KVR_NOTSUPPORTED")])
def test_long_requests(agent, length, answer):
    # Keys live in 2048-byte buffers: a longer one is received whole and refused.
    for framed in (True, False):
        assert agent.query("kvr.echo[" + "x" * length + "]", framed=framed) == answer
