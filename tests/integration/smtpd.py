"""The SMTP server of the tests: aiosmtpd on one address and port, with a
fixed server name (so that it never looks up this host's name) and a handler
that accepts and drops every message.

    python3 smtpd.py ADDRESS PORT

It prints "ready" once listening and runs until SIGTERM.
"""
import signal
import sys

from aiosmtpd.controller import Controller


class Sink:
    async def handle_DATA(self, server, session, envelope):
        return "250 OK"


def main():
    controller = Controller(Sink(), hostname=sys.argv[1], port=int(sys.argv[2]), server_hostname="smtp.kavrel.lan")
    controller.start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    main()
