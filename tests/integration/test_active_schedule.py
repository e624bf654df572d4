"""The schedule over a minute and more, seen by two servers of one agent.

Server A is up at the start, goes down for 20 seconds while a log file
grows, comes back and changes its check list; server B refuses the first
request and is up from the tenth second on; server C takes no upload until
it has answered its second request with a reply that is not JSON. All tests
of this module look at that one run (about 70 seconds, the least that a
refresh after RefreshActiveChecks 60 and a retry 60 seconds after a failure
need)."""
import dataclasses
import time

import pytest

from active_helpers import LineWriter, active_agent, append_lines, log_key
from active_server import ActiveServer, Reply, check

DOWN_AFTER, DOWN_FOR, B_UP_AT = 3, 20, 10
# The lines of the two files of the check "moved", first and second.
MOVED_LINES = ["m1", "m2"], ["n1", "n2", "n3"]

# Every test here looks at the one run of the module's fixture.
pytestmark = pytest.mark.xdist_group("active-schedule")


@dataclasses.dataclass
class Run:
    a: ActiveServer
    b: ActiveServer
    c: ActiveServer
    log_key: str
    written: list
    started: float
    down: float
    up: float
    b_up: float
    log: str


def list_one(key, moved):
    return [check("agent.ping"), check("no.such.key"), check(key), check(log_key(moved[0]), key_orig="moved")]


def list_two(key, moved):
    # agent.ping's delay changes and agent.version joins; "moved" gets
    # another file, to be read from the position the list names: after n1.
    return [check("agent.ping", delay=2), check("no.such.key"), check(key), check("agent.version"),
            check(log_key(moved[1]), key_orig="moved", lastlogsize=3, fixed=True)]


def settled(key):
    """A has asked again and acted on its second list, B has been served and
    C has had its buffer taken."""
    def done(a, b, c):
        if len(a.requests()) < 2 or not b.values("b.ping") or not c.values():
            return False
        second = a.exchanges("active checks")[1].time
        return len(a.lines("agent.version")) >= 1 and len(pings_after(a, second)) >= 2 and \
            len(a.lines("moved")) >= len(MOVED_LINES[0]) + 2
    return done


def pings_after(a, moment):
    """Clocks of the agent.ping values stored after `moment`."""
    return [v["clock"] + v["ns"] / 1e9 for v in a.values("agent.ping") if v["clock"] + v["ns"] / 1e9 > moment]


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.time()))


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("schedule")
    path = tmp_path / "app.log"
    path.write_text("")
    key = log_key(path)
    moved = [tmp_path / "first.log", tmp_path / "second.log"]
    for file, lines in zip(moved, MOVED_LINES):
        append_lines(file, lines)
    with ActiveServer(checks=list_one(key, moved)) as a, \
            ActiveServer(checks=[check("agent.ping", key_orig="b.ping")]) as b, \
            ActiveServer(checks=[check("agent.ping", key_orig="c.ping")]) as c:
        b.refuse()
        c.set_default("agent data", "reset")
        c.script("active checks", "ok", Reply(b"not JSON"))
        started = time.time()
        with active_agent(tmp_path, a, b, c, RefreshActiveChecks=60, BufferSend=1, Timeout=2) as agent, \
                LineWriter(path, rate=20, count=900) as writer:
            sleep_until(started + DOWN_AFTER)
            a.refuse()
            down = time.time()
            sleep_until(started + B_UP_AT)
            b.accept()
            b_up = time.time()
            sleep_until(down + DOWN_FOR)
            a.set_checks(list_two(key, moved))
            a.accept()
            up = time.time()
            assert c.wait(lambda s: len(s.requests()) >= 2, started + 80 - time.time()), agent.log()
            c.set_default("agent data", "ok")
            done = settled(key)
            assert a.wait(lambda s: done(a, b, c), started + 90 - time.time()), agent.log()
            writer.join()
            assert a.wait(lambda s: len(s.lines(key)) >= len(writer.written), 20), agent.log()
            log = agent.log()
    return Run(a, b, c, key, writer.written, started, down, up, b_up, log)


def test_list_is_asked_for_again_after_refresh_active_checks(run):
    times = [e.time for e in run.a.exchanges("active checks")]
    assert len(times) == 2
    assert 59 <= times[1] - times[0] <= 62.5


def test_failed_request_is_retried_60_seconds_later(run):
    """B is up from the tenth second, but the agent only asks again a minute
    after the refused request; both edges are logged once."""
    times = [e.time for e in run.b.exchanges("active checks")]
    assert len(times) == 1
    assert times[0] - run.started >= 58
    b = f"active check configuration update from [{run.b.address}]"
    assert run.log.count(f"{b} started to fail (") == 1
    assert run.log.count(f"{b} is working again") == 1
    assert f"active check configuration update from [{run.a.address}] started to fail" not in run.log


def test_servers_are_served_independently(run):
    b_first = run.b.exchanges("active checks")[0].time
    a_ping = [v["clock"] for v in run.a.values("agent.ping")]
    assert min(a_ping) < run.b_up and any(c < b_first for c in a_ping if c > run.up)
    assert {v["key"] for v in run.b.values()} == {"b.ping"}
    assert "b.ping" not in {v["key"] for v in run.a.values()}
    assert all(v["clock"] >= int(b_first) for v in run.b.values())


def test_unsupported_key_is_tried_again_with_the_next_list(run):
    second = run.a.exchanges("active checks")[1].time
    clocks = [v["clock"] for v in run.a.values("no.such.key")]
    assert len(clocks) == 2
    assert clocks[0] < second <= clocks[1] + 1
    assert run.log.count("Active check [no.such.key] is not supported. Disabled.") == 2


def test_changed_list_takes_effect_at_the_next_refresh(run):
    second = run.a.exchanges("active checks")[1].time
    assert all(v["clock"] >= int(second) for v in run.a.values("agent.version"))
    later = pings_after(run.a, second)
    assert len(later) >= 2 and all(b - a > 1.5 for a, b in zip(later, later[1:])), later


def test_no_line_lost_while_the_server_is_down_for_20_seconds(run):
    assert run.a.lines(run.log_key) == run.written
    a = f"active check data upload to [{run.a.address}]"
    assert run.log.count(f"{a} started to fail ([connect] ") == 1
    assert run.log.count(f"{a} is working again") == 1
    # 20 lines a second for 20 seconds fill the persistent half of 50.
    assert "buffer is full, cannot store persistent value" in run.log


def test_bad_list_keeps_the_buffered_values(run):
    """C's buffer filled to half while it took no upload; the list that is
    not JSON disables the checks, and the buffer reaches the server whole."""
    failed = [e for e in run.c.exchanges("agent data") if not e.accepted]
    stamps = lambda values: [(v["clock"], v["ns"]) for v in values]
    assert stamps(run.c.values()) == stamps(failed[-1].message["data"])
    assert len(run.c.values()) == 50
    assert "Can't parse list of active checks. " in run.log


def test_changed_key_goes_on_from_the_lists_position(run):
    """The second list gives key_orig "moved" another file and the position
    after its first line: that is where reading goes on, not where the old
    file ended, nor at the new file's start."""
    assert run.a.lines("moved") == MOVED_LINES[0] + MOVED_LINES[1][1:]
