"""Bad input never crashes a listener nor leaks a descriptor, and silent
connections only hold a listener for Timeout seconds."""
import errno
import os
import pathlib
import random
import socket
import struct
import subprocess
import time

from conftest import AGENT
from daemon import HEADER, alive, frame, running_agent, wait_until
from netns import namespace


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def send_and_close(port, payload, read_answer=True):
    """Sends the payload and reads until the agent closes. The agent may
    answer and close (or reset, with unread bytes left) before the payload is
    all sent or the write side is shut: that is its right, not a failure."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        try:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
            if read_answer:
                while sock.recv(65536):
                    pass
        except (ConnectionResetError, BrokenPipeError):
            pass
        except OSError as e:
            if e.errno != errno.ENOTCONN:
                raise


def test_bad_input_leaves_listeners_intact(tmp_path):
    rng = random.Random(1234)
    payloads = [bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 5000))) for _ in range(30)]
    payloads += [HEADER, HEADER + b"\x05\x00", b"KVR", HEADER + struct.pack("<Q", 2 ** 63) + b"abc",
                 HEADER + struct.pack("<Q", 134217728) + b"agent.ping", b"<req>agent.ping", b"\0\0\0\n"]
    with running_agent(tmp_path, Timeout=1) as agent:
        before = {pid: open_fds(pid) for pid in agent.workers}
        for payload in payloads:
            send_and_close(agent.port, payload)
        # Peers that close before the answer.
        for _ in range(10):
            with socket.create_connection(("127.0.0.1", agent.port)) as sock:
                sock.sendall(b"system.localtime\n")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        assert agent.query("agent.ping") == "1"
        assert all(alive(pid) for pid in agent.workers)
        assert wait_until(lambda: {pid: open_fds(pid) for pid in agent.workers} == before, 5)


def test_silent_burst_is_dropped_after_timeout(tmp_path):
    with running_agent(tmp_path, Timeout=1, StartAgents=3) as agent:
        before = {pid: open_fds(pid) for pid in agent.workers}
        silent = [socket.create_connection(("127.0.0.1", agent.port)) for _ in range(6)]
        try:
            start = time.monotonic()
            # Six silent peers on three listeners: two rounds of Timeout.
            assert agent.query("agent.ping", timeout=15) == "1"
            assert time.monotonic() - start < 6
        finally:
            for sock in silent:
                sock.close()
        assert agent.query("agent.ping") == "1"
        assert wait_until(lambda: {pid: open_fds(pid) for pid in agent.workers} == before, 5)


def test_peer_that_reads_nothing_is_dropped_after_timeout(tmp_path):
    """An answer that does not fit the socket buffers, to a peer that never
    reads: the listener's write waits for Timeout and gives up. On a loopback
    device of ordinary frame size (in a namespace of the test's own) the
    buffers stay far below the longest answer a command may give."""
    answer = "head -c 500000 /dev/zero | tr '\\0' x"
    with namespace() as ns:
        ns.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
        with running_agent(tmp_path, program=ns.program(tmp_path, AGENT), Timeout=2, StartAgents=1,
                           UserParameter=f"big,{answer}", UnsafeUserParameters=1) as agent:
            def stall_then_ask():
                reader = socket.socket()
                reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                try:
                    reader.connect(("127.0.0.1", agent.port))
                    reader.sendall(frame(b"big"))
                    start = time.monotonic()
                    assert agent.query("agent.ping", timeout=15) == "1"
                    return time.monotonic() - start
                finally:
                    reader.close()

            assert ns.call(stall_then_ask) < 2 + 2


def test_time_out_that_runs_out_between_reads(tmp_path):
    """The alarm rings while the listener is not waiting (here: each of its
    reads held 2.5 s under strace, longer than Timeout, once it has its
    bytes) and interrupts nothing: the next read of a peer that sends no more
    must not wait without limit."""
    with running_agent(tmp_path, Timeout=2, StartAgents=1) as agent:
        (listener,) = [pid for pid in agent.workers if b"listener" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()]
        tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(listener), "-e", "trace=read",
                                   "-e", "inject=read:delay_exit=2500000"], stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)  # attached
            request = frame(b"agent.ping")
            with socket.create_connection(("127.0.0.1", agent.port)) as stalled:
                # The header arrives at once, the length once the listener
                # waits for it under its alarm, and the data never.
                stalled.sendall(request[:5])
                time.sleep(0.5)
                stalled.sendall(request[5:13])
                start = time.monotonic()
                assert agent.query("agent.ping", timeout=15) == "1"
                assert time.monotonic() - start < 10
        finally:
            tracer.terminate()
            tracer.wait()
