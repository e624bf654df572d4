"""A small inetd of the tests: listens on one address and port and runs a
program for each connection with the connection as its standard input and
output, as inetd's "nowait" services are run.

    python3 inetd.py ADDRESS PORT PROGRAM [ARG...]

It prints "ready" once listening. On SIGTERM it ends the process group of
every program it started and exits.
"""
import os
import signal
import socket
import subprocess
import sys


def main():
    address, port, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    started = []

    def stop(signum, frame):
        for child in started:
            if child.poll() is None:
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            child.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        started.append(subprocess.Popen(argv, stdin=conn, stdout=conn, stderr=subprocess.DEVNULL,
                                        start_new_session=True))
        conn.close()
        started = [c for c in started if c.poll() is None]


if __name__ == "__main__":
    main()
