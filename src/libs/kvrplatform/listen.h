// Listening-socket count for net.tcp.listen and net.udp.listen: the lines of
// the kernel's socket tables (IPv4 and IPv6) whose local port is the given
// port, in the listening (TCP) or unconnected (UDP) state. Read afresh on
// every call; nothing is shared.
#pragma once

#include <cstdint>
#include <string_view>

enum kvr_listen_proto { KVR_LISTEN_TCP, KVR_LISTEN_UDP };

// Stores in *count the number of sockets of `proto` waiting on `port` and
// returns 0, or -1 when neither the IPv4 nor the IPv6 table can be read.
int kvr_listen_count(kvr_listen_proto proto, unsigned short port, uint64_t *count);

// Counts the lines of one socket table text whose local port is `port` and
// whose state field is the hexadecimal `state` (0x0A listen, 0x07 unconnected).
uint64_t kvr_count_socket_lines(std::string_view table, unsigned short port, unsigned state);
