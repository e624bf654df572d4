"""A monitoring server of our own for the active-check tests: it speaks the
active protocol (framed JSON over TCP) on a loopback address and a free
port, hands out a check list, records every request in order and can be told
to misbehave.

    with ActiveServer() as server:           # 127.0.0.1, a free port
        server.set_checks([check("agent.ping"), check("log[/x/y.log]", 1)])
        ... start an agent with ServerActive=server.address ...
        server.wait(lambda s: len(s.values("agent.ping")) >= 3, timeout=10)

What it answers, per kind of request ("active checks" or "agent data"):

    "ok"        a check list (the current one) or {"response":"success"}
    "failed"    {"response":"failed","info":...}
    "close"     reads the request, closes without a reply
    "reset"     reads the request, breaks the connection off (TCP reset)
    "stall"     reads the request, then holds the connection silently until
                the agent gives up (at most `stall_seconds`)
    Reply(...)  a raw reply of the test's own (not JSON, cut short, huge...)

set_default(kind, answer) changes the standing answer; script(kind, *answers)
queues one-shot answers for the next requests of that kind. refuse() closes
the listening socket, so that connections are refused, and accept() opens it
again on the same port.

Like a real server it remembers, per key_orig, the last "lastlogsize" and
"mtime" of the values it accepted, and puts them into the check list it sends
next, so an agent that starts again goes on from where the server is. Only
uploads answered "ok" count as accepted (a server that closes or stalls has
not taken the data): values() and lines() look at those.
All methods are safe to call from the test while the server threads run.
"""
import collections
import dataclasses
import json
import select
import socket
import struct
import threading
import time

from daemon import HEADER, frame, free_port

KINDS = ("active checks", "agent data")
FIXED = "fixed position"   # a mark of check() that the server keeps to itself


def check(key, delay=1, key_orig=None, lastlogsize=0, mtime=0, fixed=False):
    """One element of a check list's "data" array. `fixed` sends the
    lastlogsize and mtime given here even when the server has accepted a
    position for the check."""
    element = {"key": key, "delay": delay, "lastlogsize": lastlogsize, "mtime": mtime}
    if key_orig is not None:
        element["key_orig"] = key_orig
    if fixed:
        element[FIXED] = True
    return element


def regexp(name, expression, expression_type, delimiter=",", case_sensitive=1):
    """One element of a check list's "regexp" array."""
    return {"name": name, "expression": expression, "expression_type": expression_type,
            "exp_delimiter": delimiter, "case_sensitive": case_sensitive}


@dataclasses.dataclass
class Reply:
    """A raw reply. `body` is sent framed (unless framed is False) with its
    own length, or with `announce` as the length when given. `stream` bytes
    follow `body` over and over until the agent closes, `limit` bytes are
    out or `seconds` have passed; `stall` then holds the connection open
    without a word, as "stall" does."""
    body: bytes = b""
    framed: bool = True
    announce: int = None
    stream: bytes = b""
    limit: int = 64 << 20
    seconds: float = 10.0
    stall: bool = False


@dataclasses.dataclass
class Exchange:
    """One connection as the server saw it."""
    kind: str              # "active checks", "agent data", or "" (unreadable, or not read)
    message: object        # the decoded JSON request, or None
    raw: bytes             # the request's data as received
    time: float            # time.time() when the request had arrived
    answer: object         # what the server did: one of the answers above
    reply: object = None   # the decoded JSON reply of an "ok" or "failed" answer

    @property
    def accepted(self):
        return self.answer == "ok"


class ActiveServer:
    def __init__(self, host="127.0.0.1", checks=(), regexps=None, stall_seconds=30.0, tls=None):
        self.host = host
        # An ssl.SSLContext: the server then speaks TLS on every connection,
        # and a failed handshake is an exchange of kind "" answered "close".
        self.tls = tls
        self.port = free_port()
        self.stall_seconds = stall_seconds
        self._cond = threading.Condition()
        self._checks = list(checks)
        self._regexps = regexps
        self._positions = {}
        self._defaults = {kind: "ok" for kind in KINDS}
        self._scripts = {kind: collections.deque() for kind in KINDS}
        self._exchanges = []
        self._listener = None
        self._holder = None
        self._stopping = threading.Event()
        self._threads = []

    # life cycle

    @property
    def address(self):
        """The ServerActive entry naming this server ([::1]:port for IPv6)."""
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def __enter__(self):
        self.accept()
        return self

    def __exit__(self, *exc):
        self.stop()

    def accept(self):
        """Starts listening (again), on the same port."""
        with self._cond:
            if self._listener is not None:
                return
            sock = _bound(self.host, self.port)
            sock.listen(128)
            self._listener = sock
            self._release_port()
        thread = threading.Thread(target=self._accept_loop, args=(sock,), daemon=True)
        thread.start()
        self._threads.append(thread)

    def refuse(self):
        """Stops listening: connections are refused until accept(). The port
        stays bound meanwhile (without listening), so that no other test
        takes it."""
        with self._cond:
            sock, self._listener = self._listener, None
            if sock is None:
                return
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
            self._holder = _bound(self.host, self.port)

    def stop(self):
        self._stopping.set()
        self.refuse()
        with self._cond:
            self._release_port()
        for thread in self._threads:
            thread.join(timeout=self.stall_seconds + 5)

    def _release_port(self):
        if self._holder is not None:
            self._holder.close()
            self._holder = None

    # what to answer

    def set_checks(self, checks, regexps=None):
        """The check list of the following "ok" answers; regexps None sends
        no "regexp" member."""
        with self._cond:
            self._checks = list(checks)
            self._regexps = regexps

    def set_default(self, kind, answer):
        with self._cond:
            self._defaults[kind] = answer

    def script(self, kind, *answers):
        with self._cond:
            self._scripts[kind].extend(answers)

    def scripted(self, kind):
        """How many one-shot answers of `kind` are still queued."""
        with self._cond:
            return len(self._scripts[kind])

    # what was seen

    def exchanges(self, kind=None):
        with self._cond:
            return [e for e in self._exchanges if kind is None or e.kind == kind]

    def requests(self):
        """The decoded "active checks" requests, in order."""
        return [e.message for e in self.exchanges("active checks")]

    def uploads(self, accepted_only=True):
        """The decoded "agent data" messages, in order."""
        return [e.message for e in self.exchanges("agent data") if e.accepted or not accepted_only]

    def values(self, key=None):
        """The data elements of the accepted uploads, in order, of one
        key_orig or of all."""
        return [v for u in self.uploads() for v in u.get("data", []) if key is None or v.get("key") == key]

    def lines(self, key):
        return [v["value"] for v in self.values(key)]

    def wait(self, predicate, timeout):
        """Waits until predicate(self) holds; returns whether it does."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                # The predicate reads through the locked accessors: the
                # condition's lock is reentrant.
                if predicate(self):
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.2))

    # the protocol

    def _accept_loop(self, sock):
        while not self._stopping.is_set():
            try:
                conn, _ = sock.accept()
            except OSError:
                return  # refuse() or stop() closed the socket
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _next_answer(self, kind):
        with self._cond:
            if kind not in KINDS:
                return "close"
            return self._scripts[kind].popleft() if self._scripts[kind] else self._defaults[kind]

    def _serve(self, conn):
        conn.settimeout(30)
        raw = b""
        if self.tls is not None:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except OSError:
                conn.close()
                self._record(Exchange("", None, raw, time.time(), "close"))
                return
        with conn:
            try:
                raw = self._receive(conn)
            except OSError:
                raw = b""
            message, kind = _decode(raw)
            answer = self._next_answer(kind)
            exchange = Exchange(kind, message, raw, time.time(), answer)
            reply = self._reply_for(exchange)
            exchange.reply = None if reply is None else json.loads(reply)
            self._record(exchange)
            try:
                self._answer(conn, answer, reply)
            except OSError:
                pass

    def _receive(self, conn):
        head = _read_exactly(conn, 13)
        if head[:5] != HEADER or len(head) < 13:
            return head + _read_to_eof(conn)
        (length,) = struct.unpack("<Q", head[5:])
        return _read_exactly(conn, length)

    def _reply_for(self, exchange):
        """The reply's bytes for "ok" and "failed"; also books the positions
        of an accepted upload before the agent can ask for the list again."""
        if exchange.kind == "active checks" and exchange.answer == "ok":
            with self._cond:
                data = [self._with_position(c) for c in self._checks]
                reply = {"response": "success", "data": data}
                if self._regexps is not None:
                    reply["regexp"] = self._regexps
            return json.dumps(reply).encode()
        if exchange.answer == "failed":
            return json.dumps({"response": "failed", "info": "refused by the test server"}).encode()
        if exchange.kind == "agent data" and exchange.answer == "ok":
            with self._cond:
                for value in exchange.message.get("data", []):
                    if "lastlogsize" in value:
                        self._positions[value["key"]] = (value["lastlogsize"], value.get("mtime", 0))
            count = len(exchange.message.get("data", []))
            return json.dumps({"response": "success", "info": f"processed: {count}"}).encode()
        return None

    def _with_position(self, element):
        element = dict(element)
        if element.pop(FIXED, False):
            return element
        known = self._positions.get(element.get("key_orig", element.get("key")))
        if known is not None and "lastlogsize" in element:
            element["lastlogsize"], element["mtime"] = known
        return element

    def _record(self, exchange):
        with self._cond:
            self._exchanges.append(exchange)
            self._cond.notify_all()

    def _answer(self, conn, answer, reply):
        if isinstance(answer, Reply):
            self._send_raw(conn, answer)
            if answer.stall:
                self._hold(conn)
        elif answer == "stall":
            self._hold(conn)
        elif answer == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif reply is not None:
            conn.sendall(frame(reply))

    def _send_raw(self, conn, reply):
        if reply.framed:
            length = len(reply.body) if reply.announce is None else reply.announce
            conn.sendall(HEADER + struct.pack("<Q", length))
        conn.sendall(reply.body)
        if not reply.stream:
            return
        sent, deadline = len(reply.body), time.monotonic() + reply.seconds
        while sent < reply.limit and time.monotonic() < deadline and not self._stopping.is_set():
            conn.sendall(reply.stream)
            sent += len(reply.stream)

    def _hold(self, conn):
        """Keeps the connection open and silent until the agent closes it,
        the server stops or stall_seconds pass."""
        deadline = time.monotonic() + self.stall_seconds
        while not self._stopping.is_set() and time.monotonic() < deadline:
            readable, _, _ = select.select([conn], [], [], 0.2)
            if readable and not conn.recv(65536):
                return


def _bound(host, port):
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    return sock


def _read_exactly(conn, size):
    data = bytearray()
    while len(data) < size:
        chunk = conn.recv(min(size - len(data), 1 << 20))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _read_to_eof(conn):
    data = bytearray()
    while chunk := conn.recv(65536):
        data += chunk
    return bytes(data)


def _decode(raw):
    """The request as JSON and its kind. Log lines need not be UTF-8: bytes
    that are not survive as surrogate escapes."""
    try:
        message = json.loads(raw.decode("utf-8", "surrogateescape"))
    except ValueError:
        return None, ""
    kind = message.get("request", "") if isinstance(message, dict) else ""
    return message, kind
