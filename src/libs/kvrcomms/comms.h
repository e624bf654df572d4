// The agent's TCP transport: listening, accepting and connecting over IPv4
// and IPv6, framed
// ("KVRD", 0x01, 8-byte little-endian length, data) and unframed messages,
// the allowed-server check and alarm-clock time-outs, plus UDP request
// sockets for the service checks. Each process has its own
// error text and its one alarm clock; a listening record's sockets are
// shared by every listener process forked after kvr_tcp_listen.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr int KVR_SOCKET_COUNT = 256;
inline constexpr size_t KVR_STAT_BUF_LEN = 2048;
inline constexpr int KVR_SOCKET_ERROR = -1;

inline constexpr char KVR_TCP_HEADER[] = "KVRD\x01";
inline constexpr size_t KVR_TCP_HEADER_LEN = 5;
// Largest data length a framed message may announce (128 MiB).
inline constexpr uint64_t KVR_MAX_RECV_DATA_SIZE = 134217728;
// Most bytes of an unframed message that are read (16 MiB).
inline constexpr uint64_t KVR_MAX_UNFRAMED_DATA_SIZE = 16777216;

// Send flag: write the header and length before the data.
inline constexpr unsigned char KVR_TCP_FRAMED = 1;
// Receive flag: read until the peer closes or the expected length arrived.
inline constexpr unsigned char KVR_TCP_TO_EOF = 1;

enum kvr_buf_type_t { KVR_BUF_TYPE_STAT = 0, KVR_BUF_TYPE_DYN = 1 };

struct kvr_sock_t;
struct iovec;

// A layer over a connection's socket (TLS) that the sends and receives go
// through instead of the socket's own calls; installed by that layer.
struct kvr_sock_io_t {
  // One read of at most `len` bytes: the count, 0 at the peer's end, or -1
  // with the error text set.
  ssize_t (*read)(kvr_sock_t *s, char *buf, size_t len);
  // Writes every byte of the `count` buffers: SUCCEED, or FAIL with the
  // error text set.
  int (*write)(kvr_sock_t *s, const struct iovec *iov, int count);
  // Ends the layer and removes it from the record; the socket stays open.
  void (*close)(kvr_sock_t *s);
};

// One connection or set of listening sockets with its receive buffers; owned
// by the caller. The received message lives in buf_stat or buf_dyn until the
// next receive, kvr_tcp_free or kvr_tcp_close.
struct kvr_sock_t {
  int num_socks;
  int sockets[KVR_SOCKET_COUNT];
  int socket;
  int socket_orig;
  char buf_stat[KVR_STAT_BUF_LEN];
  char *buf_dyn;
  kvr_buf_type_t buf_type;
  unsigned char accepted;
  int timeout;
  // The peer's address as accept returned it (either family), kept while
  // the connection is current so that the allowed-server check needs no
  // getpeername call.
  sockaddr_storage peer;
  socklen_t peer_len;
  // The layer of the current connection and its state; null for plain TCP.
  const kvr_sock_io_t *io;
  void *io_data;
};

uint64_t kvr_htole_uint64(uint64_t data);
uint64_t kvr_letoh_uint64(uint64_t data);

// All of these return SUCCEED or FAIL (reason in kvr_tcp_strerror) unless noted.

// Listens on each IPv4 or IPv6 address of the comma-separated `listen_ip`;
// when null, on every address of both families with one socket (on 0.0.0.0
// alone where the kernel has no IPv6). IPv6 sockets of a list that also
// holds an IPv4 address take IPv6 peers only. On FAIL no socket stays open.
int kvr_tcp_listen(kvr_sock_t *s, const char *listen_ip, unsigned short listen_port);
// Waits without time limit for a connection and makes it current.
int kvr_tcp_accept(kvr_sock_t *s);
// Ends the current accepted connection, if any.
void kvr_tcp_unaccept(kvr_sock_t *s);
// Connects to host name or address `ip` (either family), trying the
// addresses of its answer in order within the one `timeout`; `source_ip`,
// when not null, is bound for a destination of its own family. A
// non-zero `timeout` stays armed after success, until a timed send or receive
// or kvr_tcp_close disarms it. A failed connect leaves nothing open.
int kvr_tcp_connect(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout);
// Sends the zero-terminated `data`, framed with KVR_TCP_FRAMED.
int kvr_tcp_send_ext(kvr_sock_t *s, const char *data, unsigned char flags, int timeout);
// Receives one message, framed or not; *data points to it (zero-terminated,
// owned by `s`). Returns the data bytes received (plus 5 for a framed one) or
// FAIL.
ssize_t kvr_tcp_recv_ext(kvr_sock_t *s, char **data, unsigned char flags, int timeout);
// SUCCEED when the peer is one of the comma-separated addresses, host names
// (each resolved now, every address of the answer) or ranges ("10.0.0.0/8",
// "2001:db8::/32") of `ip_list`; an IPv4-mapped peer is its IPv4 address, so
// IPv4 ranges never admit native IPv6 peers nor IPv6 ranges IPv4 ones. An absent or empty list allows every peer only when
// allow_if_empty is 1.
int kvr_tcp_check_security(kvr_sock_t *s, const char *ip_list, int allow_if_empty);
// Ends an accepted connection, frees the dynamic buffer, disarms the
// time-out and closes the connected socket.
void kvr_tcp_close(kvr_sock_t *s);
// A UDP "connection" to host name or address `ip`, for request-and-reply
// protocols: the same resolving, source address and time-out as
// kvr_tcp_connect; kvr_tcp_close ends it.
int kvr_udp_connect(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout);
// Sends `len` bytes as one datagram.
int kvr_udp_send(kvr_sock_t *s, const void *data, size_t len);
// Receives one datagram into the record's static buffer (cut at 2047 bytes,
// zero-terminated); returns its length or FAIL. Bounded by the time-out of
// kvr_udp_connect.
ssize_t kvr_udp_recv(kvr_sock_t *s, char **data);
// Frees the dynamic receive buffer.
void kvr_tcp_free(kvr_sock_t *s);
// The per-process error text of the last failure.
const char *kvr_tcp_strerror();
