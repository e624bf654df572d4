#!/usr/bin/env python3
"""Asks a running agent for one item key and prints the answer.

usage: scripts/kvr_get.py [-s HOST] [-p PORT] [--plain] KEY
The request is sent framed ("KVRD", 0x01, 8-byte little-endian length, data)
unless --plain is given; the answer is always framed."""
import argparse
import socket
import struct
import sys

HEADER = b"KVRD\x01"


def query(host, port, key, framed=True, timeout=10.0):
    """Returns the agent's answer to `key` as bytes."""
    data = key.encode()
    payload = HEADER + struct.pack("<Q", len(data)) + data if framed else data + b"\n"
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(payload)
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    if reply.startswith(HEADER) and len(reply) >= 13:
        (length,) = struct.unpack("<Q", reply[5:13])
        return reply[13:13 + length]
    return reply


def main():
    parser = argparse.ArgumentParser(description="Query a kavrel_zudora agent.")
    parser.add_argument("-s", "--host", default="127.0.0.1")
    parser.add_argument("-p", "--port", type=int, default=10050)
    parser.add_argument("--plain", action="store_true", help="send the key unframed")
    parser.add_argument("key")
    args = parser.parse_args()
    sys.stdout.write(query(args.host, args.port, args.key, not args.plain).decode(errors="replace") + "\n")


if __name__ == "__main__":
    main()
