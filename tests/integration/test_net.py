"""Listening socket items against sockets the test opens on loopback."""
import socket

import pytest

from platform_items import ask_number, fails


def test_tcp_listen_follows_a_listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.2", 0))
    port = s.getsockname()[1]
    assert ask_number(f"net.tcp.listen[{port}]") == 0
    s.listen()
    assert ask_number(f"net.tcp.listen[{port}]") == 1
    s.close()
    assert ask_number(f"net.tcp.listen[{port}]") == 0


def test_several_listeners_on_one_port_answer_1():
    first = socket.create_server(("127.0.0.3", 0))
    port = first.getsockname()[1]
    second = socket.create_server(("127.0.0.4", port))
    try:
        assert ask_number(f"net.tcp.listen[{port}]") == 1
    finally:
        first.close()
        second.close()


def test_udp_listen_follows_a_bound_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    port = s.getsockname()[1]
    assert ask_number(f"net.udp.listen[{port}]") == 1
    s.close()
    assert ask_number(f"net.udp.listen[{port}]") == 0


def test_connected_tcp_socket_is_not_listening():
    server = socket.create_server(("127.0.0.2", 0))
    client = socket.create_connection(server.getsockname())
    client_port = client.getsockname()[1]
    try:
        assert ask_number(f"net.tcp.listen[{client_port}]") == 0
    finally:
        client.close()
        server.close()


@pytest.mark.parametrize("key", [
    "net.tcp.listen[65536]", "net.tcp.listen[http]", "net.tcp.listen[]", "net.tcp.listen[-1]",
    "net.tcp.listen[80,81]", "net.tcp.listen[123456789]", "net.udp.listen[65536]", "net.udp.listen[domain]",
])
def test_bad_ports_fail(key):
    assert fails(key)
