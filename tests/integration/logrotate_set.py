"""A rotated log set for the tests: app.log in a folder of its own, rotated
by the real logrotate with configurations and a state file of the test's
own, and a writer that appends numbered lines to it as an application that
reopens its log does.

    rotated = RotatedSet(tmp_path)
    writer = Writer(rotated.log)
    writer.start()
    rotated.rotate("copytruncate")
    ...
    writer.stop()
    plain, packed = lines_on_disk(rotated.logs)
"""
import gzip
import os
import subprocess
import threading
import time

LOGROTATE = "/usr/sbin/logrotate"
# Rotated names that a check reads; the compressed ones stay out.
PATTERN = r"^app\.log(\.[0-9]+)?$"
LINE = "line %07d\n"

# The logrotate directives of each way of rotating.
MODES = {
    "rename": ["create"],
    "copytruncate": ["copytruncate"],
    "compress": ["create", "compress", "delaycompress"],
    "copytruncate-compress": ["copytruncate", "compress", "delaycompress"],
}


class RotatedSet:
    """logs/app.log under `tmp_path`, rotated on demand in any of MODES (all
    modes share one state file, so they can take turns on the same set)."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.logs = tmp_path / "logs"
        self.logs.mkdir(mode=0o755)
        self.log = self.logs / "app.log"
        self.log.write_text("")
        self.state = tmp_path / "logrotate.state"

    def rotate(self, mode):
        conf = self.dir / f"logrotate-{mode}.conf"
        if not conf.exists():
            conf.write_text(f"{self.log} {{\n  rotate 10000\n  missingok\n"
                            + "".join(f"  {d}\n" for d in MODES[mode]) + "}\n")
            # logrotate refuses a configuration that others may write to.
            os.chmod(conf, 0o644)
        done = subprocess.run([LOGROTATE, "-f", "-s", str(self.state), str(conf)], capture_output=True, text=True,
                              timeout=30)
        assert done.returncode == 0, done.stderr


def setup_set(tmp_path, mode):
    """The folder, the log and a function rotating it in `mode`."""
    rotated = RotatedSet(tmp_path)
    return rotated.logs, rotated.log, lambda: rotated.rotate(mode)


class Writer(threading.Thread):
    """Appends numbered lines in bursts, opening the file for each burst as an
    application that reopens its log does; waits while the file does not
    exist between a rename and its re-creation. Bounded in lines and time.
    pause() returns once no burst is being written and keeps the writer
    quiet until resume()."""

    def __init__(self, path, burst=20, pause=0.01, max_lines=200000, max_seconds=60):
        super().__init__(daemon=True)
        self.path, self.burst, self.interval = path, burst, pause
        self.max_lines, self.deadline = max_lines, time.monotonic() + max_seconds
        self.written = 0
        self.stopping = threading.Event()
        self._quiet = threading.Lock()

    def run(self):
        while not self.stopping.is_set() and self.written < self.max_lines and time.monotonic() < self.deadline:
            with self._quiet:
                self._write_burst()
            time.sleep(self.interval)

    def _write_burst(self):
        text = "".join(LINE % n for n in range(self.written, self.written + self.burst))
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        except FileNotFoundError:
            time.sleep(0.001)
            return
        try:
            os.write(fd, text.encode())
        finally:
            os.close(fd)
        self.written += self.burst

    def pause(self):
        self._quiet.acquire()

    def resume(self):
        self._quiet.release()

    def stop(self):
        self.stopping.set()
        self.join(10)


def lines_on_disk(directory):
    """The numbered lines in the set's files, and those inside compressed ones."""
    plain, packed = [], []
    for name in os.listdir(directory):
        path = directory / name
        if name.endswith(".gz"):
            with gzip.open(path, "rt") as f:
                packed += f.read().splitlines()
        else:
            plain += path.read_text().splitlines()
    return plain, packed


def assert_in_order_once(got):
    numbers = [int(line.split()[1]) for line in got]
    assert all(LINE % n == line + "\n" for n, line in zip(numbers, got)), "a partial or foreign line"
    assert numbers == sorted(set(numbers)), "a line repeated or out of order"
