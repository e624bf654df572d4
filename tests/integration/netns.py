"""Network namespaces of a test's own, for peers and servers at addresses
that this machine's namespace does not have.

    with namespace(addresses=["fd00::1", ...]) as ns:
        ns.name                            the `ip netns` name (unique per run)
        ns.run(argv, **kw)                 argv run inside it (subprocess.run)
        ns.program(folder, binary, hosts)  a script that starts `binary` inside
                                           it, in a mount namespace whose
                                           /etc/hosts is `hosts` and whose
                                           resolv.conf names only 127.0.0.1
        ns.call(fn)                        fn() in a thread that entered the
                                           namespace: its sockets live there

The loopback device is up (127.0.0.0/8 and ::1 come with it) and holds the
given addresses too; `sysctls` are set before that. The namespace is
deleted on leaving.
"""
import contextlib
import ctypes
import os
import random
import shlex
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class Namespace:
    def __init__(self, name):
        self.name = name

    def run(self, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", self.name, *[str(a) for a in argv]], **kw)

    def program(self, folder, binary, hosts=""):
        hosts_path, resolv = folder / "hosts", folder / "resolv.conf"
        hosts_path.write_text("127.0.0.1 localhost\n::1 localhost\n" + hosts)
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        mounts = (f"mount --bind {shlex.quote(str(hosts_path))} /etc/hosts && "
                  f"mount --bind {shlex.quote(str(resolv))} /etc/resolv.conf")
        inner = shlex.quote(f'{mounts} && exec {shlex.quote(str(binary))} "$@"')
        script = folder / f"in-{self.name}.sh"
        script.write_text(f'#!/bin/sh\nexec ip netns exec {self.name} unshare -m sh -c {inner} sh "$@"\n')
        script.chmod(0o755)
        return script

    def call(self, fn):
        result = {}

        def enter_and_run():
            fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                result["value"] = fn()
            except BaseException as e:  # handed to the caller's thread
                result["error"] = e
            finally:
                os.close(fd)

        thread = threading.Thread(target=enter_and_run)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["value"]


@contextlib.contextmanager
def namespace(addresses=(), sysctls=()):
    name = f"kvr-{os.getpid()}-{random.randrange(1 << 32):08x}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    ns = Namespace(name)
    try:
        for setting in sysctls:
            ns.run(["sysctl", "-q", "-w", setting], check=True)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        for address in addresses:
            subprocess.run(["ip", "-n", name, "addr", "add", f"{address}/128", "dev", "lo", "nodad"], check=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "del", name], check=True)
