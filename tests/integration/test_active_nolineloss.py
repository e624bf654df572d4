"""No log line is lost or sent twice: while uploads fail and the persistent
half of the buffer refuses lines, across a restart of the agent, and when the
file is replaced. Every test writes numbered lines and then expects the
server to hold each of them exactly once, in order."""
import os

from active_helpers import LineWriter, active_agent, append_lines, log_key, numbered
from active_server import ActiveServer, check


def holds_all(key, lines):
    return lambda s: len(s.lines(key)) >= len(lines)


def test_refused_lines_are_read_again(tmp_path):
    """BufferSize 2 admits one log line per upload, so every failed upload
    refuses a line. (BufferSize 100 is shown by the server that is down for
    20 seconds in test_active_schedule.)"""
    path = tmp_path / "app.log"
    lines = numbered(1, 40)
    append_lines(path, lines)
    key = log_key(path)
    with ActiveServer(checks=[check(key)]) as server:
        server.script("agent data", "ok", "reset", "ok", "ok", "reset", "reset", "ok", "reset")
        with active_agent(tmp_path, server, BufferSize=2, BufferSend=1) as agent:
            assert server.wait(holds_all(key, lines), 30), agent.log()
            log_text = agent.log()
    assert server.lines(key) == lines
    assert "buffer is full, cannot store persistent value" in log_text


def test_restart_goes_on_from_the_servers_position(tmp_path):
    """The agent stops while lines are being written and starts again; the
    check list hands back the last position the server accepted."""
    path = tmp_path / "app.log"
    path.write_text("")
    key = log_key(path)
    with ActiveServer(checks=[check(key)]) as server, LineWriter(path, rate=50, count=250) as writer:
        with active_agent(tmp_path, server, BufferSend=1) as agent:
            assert server.wait(lambda s: len(s.lines(key)) >= 50, 15), agent.log()
        stopped_at = len(server.lines(key))
        with active_agent(tmp_path, server, BufferSend=1) as agent:
            assert server.wait(lambda s: len(s.requests()) >= 2, 10), agent.log()
            writer.join()
            assert server.wait(holds_all(key, writer.written), 30), agent.log()
    # The second agent was told to go on after the first one's last line.
    handed = server.exchanges("active checks")[1].reply["data"][0]["lastlogsize"]
    assert handed == server.values(key)[stopped_at - 1]["lastlogsize"]
    assert 0 < stopped_at < len(writer.written)
    assert server.lines(key) == writer.written


# (lines in the old file, lines in the new one): shorter and longer than
# the position reached in the old file.
REPLACEMENTS = {"shorter": (20, 5), "longer": (5, 40)}


def test_replaced_file_is_read_from_its_start(tmp_path):
    """Each file is renamed over by a new one once its lines have arrived."""
    files = {}
    for name, (old_count, new_count) in REPLACEMENTS.items():
        path = tmp_path / f"{name}.log"
        files[name] = (path, log_key(path), numbered(1, old_count),
                       numbered(old_count + 1, old_count + new_count) + ["after"])
        append_lines(path, files[name][2])
    checks = [check(key) for _, key, _, _ in files.values()]
    with ActiveServer(checks=checks) as server, active_agent(tmp_path, server, BufferSend=1) as agent:
        for path, key, old, new in files.values():
            assert server.wait(holds_all(key, old), 10), agent.log()
        for path, key, old, new in files.values():
            staged = path.with_suffix(".new")
            append_lines(staged, new[:-1])
            os.replace(staged, path)
        for path, key, old, new in files.values():
            assert server.wait(holds_all(key, old + new[:-1]), 10), agent.log()
            # One more line shows that nothing else was on its way.
            append_lines(path, new[-1:])
            assert server.wait(holds_all(key, old + new), 10), agent.log()
    for name, (path, key, old, new) in files.items():
        assert server.lines(key) == old + new, name
