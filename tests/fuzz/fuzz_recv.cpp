// Feeds arbitrary byte streams to the receive path of the TCP transport over
// a socket pair, the peer closing after the bytes, with every receive flag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "kvrcomms/comms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Stays below the socket buffer, so that the whole input can be written
  // before the receive starts.
  if (size < 1 || size > 65536) return 0;
  unsigned char flags = data[0] & KVR_TCP_TO_EOF;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) return 0;
  int sndbuf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  if (write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);

  kvr_sock_t s;
  memset(&s, 0, sizeof(s));
  s.socket = sv[0];
  s.socket_orig = -1;
  char *received = nullptr;
  ssize_t n = kvr_tcp_recv_ext(&s, &received, flags, 0);
  if (n != -1) {
    // The data must be terminated within what was received.
    size_t len = strlen(received);
    if (len > size) __builtin_trap();
  }
  kvr_tcp_close(&s);
  close(sv[1]);
  return 0;
}
