"""Running the daemon against test servers of active_server, and writing log
files for its log checks."""
import contextlib
import threading
import time

from daemon import running_agent

HOST = "kvr-test"


@contextlib.contextmanager
def active_agent(tmp_path, *servers, **settings):
    """running_agent with one ServerActive entry per server, in order, and a
    fixed Hostname; `settings` add to or override those lines."""
    merged = {"Hostname": HOST, "ServerActive": ",".join(s.address for s in servers)}
    merged.update(settings)
    with running_agent(tmp_path, **merged) as agent:
        yield agent


def log_key(path, *params):
    """log[path,param,...] with the parameters as given (quote them yourself
    when they hold a comma)."""
    return "log[" + ",".join([str(path), *params]) + "]"


def numbered(first, last):
    """The texts of lines number first to last."""
    return [f"line {n:06d}" for n in range(first, last + 1)]


def append_lines(path, lines):
    with open(path, "a") as f:
        f.write("".join(line + "\n" for line in lines))


class LineWriter:
    """Appends numbered lines to a file at a steady rate from a thread, for
    `count` lines but never longer than `count / rate` plus `slack` seconds;
    `written` holds the texts in order."""

    def __init__(self, path, rate, count, first=1, slack=5.0):
        self.path, self.rate, self.count, self.first, self.slack = path, rate, count, first, slack
        self.written = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def join(self):
        self._thread.join(self.count / self.rate + self.slack)
        return self

    def _run(self):
        start = time.monotonic()
        deadline = start + self.count / self.rate + self.slack
        with open(self.path, "a") as f:
            for i in range(self.count):
                if self._stop.is_set() or time.monotonic() > deadline:
                    return
                line = numbered(self.first + i, self.first + i)[0]
                f.write(line + "\n")
                f.flush()
                self.written.append(line)
                pause = start + (i + 1) / self.rate - time.monotonic()
                if pause > 0:
                    self._stop.wait(pause)
