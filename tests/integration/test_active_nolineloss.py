"""No log line is lost or sent twice: while uploads fail and the persistent
half of the buffer refuses lines, across a restart of the agent, and when the
file is replaced. Every test writes numbered lines and then expects the
server to hold each of them exactly once, in order."""
import os

import pytest

from active_helpers import LineWriter, active_agent, append_lines, log_key, numbered
from active_server import ActiveServer, check


def holds_all(key, lines):
    return lambda s: len(s.lines(key)) >= len(lines)


@pytest.mark.parametrize("buffer_size, count, answers", [
    # One persistent value per upload: every failed upload refuses a line.
    (2, 40, ["ok", "reset", "ok", "reset", "reset", "ok", "ok", "reset"]),
    # The 51st line forces an upload, which fails: that line waits.
    (100, 400, ["reset", "ok", "reset", "ok", "ok", "reset"]),
])
def test_refused_lines_are_read_again(tmp_path, buffer_size, count, answers):
    path = tmp_path / "app.log"
    lines = numbered(1, count)
    append_lines(path, lines)
    key = log_key(path)
    with ActiveServer(checks=[check(key)]) as server:
        server.script("agent data", *answers)
        with active_agent(tmp_path, server, BufferSize=buffer_size, BufferSend=1) as agent:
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
    with ActiveServer(checks=[check(key)]) as server, LineWriter(path, rate=50, count=400) as writer:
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


@pytest.mark.parametrize("old_count, new_count", [(20, 5), (5, 40)], ids=["shorter", "longer"])
def test_replaced_file_is_read_from_its_start(tmp_path, old_count, new_count):
    """The file is renamed over by a new one, shorter or longer than the
    position reached in the old one."""
    path = tmp_path / "app.log"
    old, new = numbered(1, old_count), numbered(old_count + 1, old_count + new_count)
    append_lines(path, old)
    key = log_key(path)
    with ActiveServer(checks=[check(key)]) as server, active_agent(tmp_path, server, BufferSend=1) as agent:
        assert server.wait(holds_all(key, old), 10), agent.log()
        staged = tmp_path / "app.log.new"
        append_lines(staged, new)
        os.replace(staged, path)
        assert server.wait(holds_all(key, old + new), 10), agent.log()
        # One more upload round shows nothing else follows.
        append_lines(path, ["after"])
        assert server.wait(holds_all(key, old + new + ["after"]), 10), agent.log()
    assert server.lines(key) == old + new + ["after"]
