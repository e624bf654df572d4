// Listening-socket count for net.tcp.listen and net.udp.listen: the sockets
// of the host (IPv4 and IPv6) bound to the given local port in the listening
// (TCP) or unconnected (UDP) state. The kernel is asked through its socket
// diagnostics, filtered by state and port on its side, so the cost follows
// the listening sockets and not every connection of the host; where that
// interface is refused, the socket tables of /proc/net are counted instead.
// Asked afresh on every call; nothing is kept or shared.
#pragma once

#include <cstdint>
#include <string_view>

enum kvr_listen_proto { KVR_LISTEN_TCP, KVR_LISTEN_UDP };
enum kvr_listen_family { KVR_LISTEN_IPV4, KVR_LISTEN_IPV6 };

// Stores in *count the number of sockets of `proto` waiting on `port` and
// returns 0, or -1 when neither family could be asked by either means. Under
// a platform root other than "/" only the tables of that tree are read.
int kvr_listen_count(kvr_listen_proto proto, unsigned short port, uint64_t *count);

// Opens a socket for kvr_listen_count_diag (close-on-exec); -1 when the
// kernel refuses it. The caller closes it.
int kvr_listen_diag_open();
// The two means for one family; each returns 0 with *count set, or -1 when
// the kernel refuses the query (no socket diagnostics in this namespace or
// kernel, or `fd` is -1) or the table cannot be read.
int kvr_listen_count_diag(int fd, kvr_listen_proto proto, kvr_listen_family family, unsigned short port,
                          uint64_t *count);
int kvr_listen_count_table(kvr_listen_proto proto, kvr_listen_family family, unsigned short port, uint64_t *count);

// Counts the lines of one socket table text whose local port is `port` and
// whose state field is the hexadecimal `state` (0x0A listen, 0x07 unconnected).
uint64_t kvr_count_socket_lines(std::string_view table, unsigned short port, unsigned state);
