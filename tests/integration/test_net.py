"""Network interface and listening socket items of the running daemon
against loopback traffic and sockets that the test opens."""
import json
import socket

import pytest

from platform_items import command_output


def test_tcp_listen_follows_a_listening_socket(items):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.2", 0))
    port = s.getsockname()[1]
    assert items.number(f"net.tcp.listen[{port}]") == 0
    s.listen()
    assert items.number(f"net.tcp.listen[{port}]") == 1
    s.close()
    assert items.number(f"net.tcp.listen[{port}]") == 0


def test_several_listeners_on_one_port_answer_1(items):
    first = socket.create_server(("127.0.0.3", 0))
    port = first.getsockname()[1]
    second = socket.create_server(("127.0.0.4", port))
    try:
        assert items.number(f"net.tcp.listen[{port}]") == 1
    finally:
        first.close()
        second.close()


def test_udp_listen_follows_a_bound_socket(items):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    port = s.getsockname()[1]
    assert items.number(f"net.udp.listen[{port}]") == 1
    s.close()
    assert items.number(f"net.udp.listen[{port}]") == 0


def test_connected_tcp_socket_is_not_listening(items):
    server = socket.create_server(("127.0.0.2", 0))
    client = socket.create_connection(server.getsockname())
    client_port = client.getsockname()[1]
    try:
        assert items.number(f"net.tcp.listen[{client_port}]") == 0
    finally:
        client.close()
        server.close()


@pytest.mark.parametrize("key", [
    "net.tcp.listen[65536]", "net.tcp.listen[http]", "net.tcp.listen[]", "net.tcp.listen[-1]",
    "net.tcp.listen[80,81]", "net.tcp.listen[123456789]", "net.udp.listen[65536]", "net.udp.listen[domain]",
])
def test_bad_ports_fail(items, key):
    assert items.fails(key)


def lo_rx_bytes():
    with open("/sys/class/net/lo/statistics/rx_bytes") as f:
        return int(f.read())


def test_loopback_counters_grow_by_the_bytes_sent(items):
    first = items.number("net.if.in[lo]")
    server = socket.create_server(("127.0.0.2", 0))
    client = socket.create_connection(server.getsockname())
    conn, _ = server.accept()
    payload = b"x" * 1_000_000
    client.sendall(payload)
    got = 0
    while got < len(payload):
        got += len(conn.recv(65536))
    for s in (conn, client, server):
        s.close()
    second = items.number("net.if.in[lo]")
    assert second - first >= len(payload)
    assert second <= lo_rx_bytes()
    assert items.number("net.if.out[lo,bytes]") >= len(payload)
    assert items.number("net.if.total[lo]") >= 2 * len(payload)
    assert items.number("net.if.in[lo,packets]") > 0
    assert items.number("net.if.total[lo,errors]") >= 0
    assert items.number("net.if.collisions[lo]") == 0
    assert items.number("net.if.in[lo,bytesbytesbytesbytes]") >= second


@pytest.mark.parametrize("key", [
    "net.if.in", "net.if.in[lo,octets]", "net.if.out[lo,Bytes]", "net.if.total[lo,bytes,x]",
    # 2036 characters fill the longest key that the agent takes; 2047 fill the
    # name buffer but make a key too long to be taken at all.
    "net.if.in[no_such_if0]", "net.if.in[" + "i" * 2036 + "]", "net.if.in[" + "i" * 2047 + "]",
    "net.if.out[" + "o" * 2035 + "]", "net.if.collisions[" + "c" * 2028 + "]", "net.if.collisions[lo,x]",
    "net.if.collisions[no_such_if0]",
])
def test_bad_interface_requests_fail(items, key):
    assert items.fails(key)


def test_discovery_lists_the_interfaces_of_ip_link(items):
    doc = json.loads(items.ask("net.if.discovery"))
    assert list(doc) == ["data"]
    names = [e["{#IFNAME}"] for e in doc["data"]]
    listed = [line.split(":")[1].strip().split("@")[0] for line in command_output("ip", "-o", "link").splitlines()]
    assert names == listed


def ss_count(args, port):
    """Lines of `ss` for the sockets in the listen (TCP) or unconnected (UDP)
    state on `port`, IPv4 and IPv6."""
    return len(command_output("ss", "-H", *args, f"sport = :{port}").splitlines())


def loopback_sockets():
    """Sockets of this test on loopback ports, each kind on a port of its
    own: (socket, port, listening TCP?, unconnected UDP?)."""
    made = []

    def add(family, kind, address, listening=False, connect_to=None):
        s = socket.socket(family, kind)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, 0))
        if listening:
            s.listen()
        if connect_to is not None:
            s.connect(connect_to)
        made.append(s)
        return s

    tcp4 = add(socket.AF_INET, socket.SOCK_STREAM, "127.0.0.2", listening=True)
    tcp6 = add(socket.AF_INET6, socket.SOCK_STREAM, "::1", listening=True)
    bound_only = add(socket.AF_INET6, socket.SOCK_STREAM, "::1")
    udp4 = add(socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.2")
    udp6 = add(socket.AF_INET6, socket.SOCK_DGRAM, "::1")
    udp_connected = add(socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.2", connect_to=udp4.getsockname())
    kinds = [(tcp4, True, False), (tcp6, True, False), (bound_only, False, False), (udp4, False, True),
             (udp6, False, True), (udp_connected, False, False)]
    return made, [(s, s.getsockname()[1], tcp, udp) for s, tcp, udp in kinds]


def test_listen_checks_agree_with_ss_for_open_and_closed_ports(items):
    made, sockets = loopback_sockets()
    try:
        for _, port, tcp, udp in sockets:
            assert ss_count(["-ltn"], port) == int(tcp), port
            assert ss_count(["-lun"], port) == int(udp), port
            assert items.number(f"net.tcp.listen[{port}]") == int(tcp), port
            assert items.number(f"net.udp.listen[{port}]") == int(udp), port
    finally:
        for s in made:
            s.close()
    # Closed now: unless some other program took one of the ports meanwhile,
    # which ss would show as well.
    for _, port, _, _ in sockets:
        assert items.number(f"net.tcp.listen[{port}]") == min(ss_count(["-ltn"], port), 1), port
        assert items.number(f"net.udp.listen[{port}]") == min(ss_count(["-lun"], port), 1), port
