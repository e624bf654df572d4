"""Check lists that are broken, huge or never end: the active-check process
warns as it should, uses what it can, keeps running, and the listeners keep
answering. Each bad list goes to its own active-check process of one agent
(one ServerActive entry per case)."""
import contextlib
import dataclasses
import json
import time

from active_helpers import active_agent
from active_server import ActiveServer, Reply, check
from daemon import alive

NOTSUPPORTED = "KVR_NOTSUPPORTED"
PARSE = "Can't parse list of active checks. "


def tag(name):
    return f'Unable to retrieve value of tag "{name}"'


def reply(data, response="success"):
    return Reply(json.dumps({"response": response, "data": data}).encode())


def element(key, key_orig, **members):
    """A data element with every member unless given as None."""
    found = {"key": key, "key_orig": key_orig, "delay": 3600, "lastlogsize": 0, "mtime": 0}
    found.update(members)
    return {name: value for name, value in found.items() if value is not None}


def long_key(letter, size):
    """A vfs.file.exists key of exactly `size` bytes; its first 2047 bytes
    differ by `letter`."""
    head = f"vfs.file.exists[/{letter}"
    return head + "/a" * ((size - len(head) - 1) // 2) + "a" * ((size - len(head) - 1) % 2) + "]"


K2047, K2048, K5000 = long_key("x", 2047), long_key("y", 2048), long_key("z", 5000)


@dataclasses.dataclass
class Case:
    answer: object
    warnings: list
    values: dict = dataclasses.field(default_factory=dict)   # key_orig: the values uploaded under it


CASES = {
    "not-json": Case(Reply(b"this is not JSON"), [PARSE]),
    "not-an-object": Case(Reply(b'["response","success"]'), [PARSE]),
    "no-response": Case(Reply(b'{"data":[]}'), [PARSE + "Can't find pair with name \"response\""]),
    "response-failed": Case(Reply(b'{"response":"failed","info":"host [kvr-test] not found"}'),
                            ["No active checks on server: host [kvr-test] not found"]),
    "data-not-an-array": Case(Reply(b'{"response":"success","data":{"key":"agent.ping"}}'), [PARSE]),
    "missing-members": Case(reply([
        element(None, "no.key"), element("agent.ping", "no.delay", delay=None),
        element("agent.ping", "no.lastlogsize", lastlogsize=None), element("agent.ping", "no.mtime", mtime=None),
        element("agent.ping", "complete")]),
        [tag("key"), tag("delay"), tag("lastlogsize"), tag("mtime")],
        {"no.mtime": ["1"], "complete": ["1"]}),
    # Strings stand for numbers; an element that is not an object ends the list there.
    "wrong-types": Case(reply([
        element(["agent.ping"], "array.key"), element("agent.ping", "negative.lastlogsize", lastlogsize=-5),
        element("agent.ping", "object.lastlogsize", lastlogsize={}),
        element("agent.ping", "strings", delay="3600", lastlogsize="0", mtime="0"),
        5, element("agent.ping", "after.bad.element")]),
        [tag("key"), tag("lastlogsize"), PARSE],
        {"strings": ["1"]}),
    # A lone high surrogate is malformed; a pair is one character.
    "surrogates": Case(reply([element("agent.ping\ud800", "lone"), element("agent.ping", "pair.\U0001d11e")]),
                       [tag("key")], {"pair.\U0001d11e": ["1"]}),
    # Values are read into 2048 bytes: longer keys are cut, and then no key.
    "long-keys": Case(reply([check(K2047, 3600), check(K2048, 3600), check(K5000, 3600),
                             element("agent.ping", "short")]), [],
                      {K2047: ["0"], K2048[:2047]: [NOTSUPPORTED], K5000[:2047]: [NOTSUPPORTED], "short": ["1"]}),
    "stalls-mid-way": Case(Reply(b'{"response":"success","data":[', announce=4096, stall=True),
                           ["active check configuration update from [{address}] started to fail ("]),
    # Unframed, the agent reads no more than 16 MB of it.
    "never-ends": Case(Reply(b'{"response":"success","data":[', framed=False, seconds=20,
                             stream=b'{"key":"agent.ping","delay":1,"lastlogsize":0,"mtime":0},' * 1000),
                       [PARSE]),
}


def test_bad_check_lists(tmp_path):
    with contextlib.ExitStack() as stack:
        servers = {name: stack.enter_context(ActiveServer(stall_seconds=10)) for name in CASES}
        for name, server in servers.items():
            server.script("active checks", CASES[name].answer)
        agent = stack.enter_context(active_agent(tmp_path, *servers.values(), StartAgents=1, Timeout=2))

        def finished(_):
            log = agent.log()
            return all(s.exchanges("active checks") for s in servers.values()) and \
                all(len(servers[n].values(k)) >= len(v) for n, c in CASES.items() for k, v in c.values.items()) \
                and all(w.format(address=servers[n].address) in log for n, c in CASES.items() for w in c.warnings)
        servers["not-json"].wait(finished, 20)
        time.sleep(1)  # time for anything unexpected to arrive
        assert agent.query("agent.ping") == "1"
        assert all(alive(p) for p in agent.workers)
        log = agent.log()
    for name, case in CASES.items():
        for warning in case.warnings:
            assert warning.format(address=servers[name].address) in log, (name, warning)
        uploaded = {}
        for value in servers[name].values():
            uploaded.setdefault(value["key"], []).append(value["value"])
        assert uploaded == case.values, name


def test_huge_check_lists(tmp_path):
    """A list of 20 000 checks has each evaluated once within 90 s; beside
    it, another process of the same agent takes in a list of 100 000. Both
    keep running and the listener keeps answering."""
    with contextlib.ExitStack() as stack:
        lists = [stack.enter_context(ActiveServer(checks=[check("agent.ping", 3600, key_orig=f"c{i:06d}")
                                                          for i in range(n)])) for n in (20000, 100000)]
        agent = stack.enter_context(active_agent(tmp_path, *lists, StartAgents=1, BufferSize=65535, BufferSend=1))
        assert lists[1].wait(lambda s: s.requests(), 10)
        assert lists[0].wait(lambda s: len(s.values()) >= 20000, 90), agent.log()[-2000:]
        assert agent.query("agent.ping") == "1"
        assert all(alive(p) for p in agent.workers)
    keys = [v["key"] for v in lists[0].values()]
    assert len(keys) == 20000 and set(keys) == {f"c{i:06d}" for i in range(20000)}
