// TCP transport: sockets, framing and time-outs, and the UDP request socket
// of the service checks. The error text is per
// process; the listening sockets of a record are inherited by the listener
// processes, which all accept on them.
#include "kvrcomms/comms.h"
#include "kvrcomms/tcp_internal.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

char tcp_error[255];

// When the alarm that a record armed is due (monotonic seconds), 0 when none
// is armed. Loops whose system calls never block, and so are never
// interrupted by the alarm, stop on it instead.
double alarm_deadline;

double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Zero-fills the record; the socket fields get the invalid value, so that
// closing a record that never connected cannot close descriptor 0.
void kvr_tcp_clean(kvr_sock_t *s) {
  assert(s != nullptr);
  memset(s, 0, sizeof(*s));
  s->socket = KVR_SOCKET_ERROR;
  s->socket_orig = KVR_SOCKET_ERROR;
}

void close_socket(int &fd) {
  if (fd != KVR_SOCKET_ERROR) ::close(fd);
  fd = KVR_SOCKET_ERROR;
}

void close_listening(kvr_sock_t *s) {
  for (int i = 0; i < s->num_socks; i++) close_socket(s->sockets[i]);
  s->num_socks = 0;
}

// Opens one listening socket on `ip` (all addresses when null) into the
// record's next slot.
int listen_one(kvr_sock_t *s, const char *ip, unsigned short port) {
  const char *name = ip != nullptr ? ip : "-";
  if (ip != nullptr && is_ip4(ip) != SUCCEED) {
    kvr_set_tcp_strerror("incorrect IPv4 address [%s]", ip);
    return FAIL;
  }
  if (s->num_socks == KVR_SOCKET_COUNT) {
    kvr_set_tcp_strerror("not enough space for socket [[%s]:%hu]", name, port);
    return FAIL;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    kvr_set_tcp_strerror("socket() for [[%s]:%hu] failed: %s", name, port, strerror_from_system(errno));
    return FAIL;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
    kvr_set_tcp_strerror("setsockopt() for [[%s]:%hu] failed: %s", name, port, strerror_from_system(errno));
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // is_ip4 lets octets above 255 through: such an address is refused as one
  // that cannot be bound, never widened to all addresses. Leading zeros are
  // read as inet_aton reads them.
  bool named = ip == nullptr || inet_aton(ip, &addr.sin_addr) != 0;
  if (!named) errno = EADDRNOTAVAIL;
  if (!named || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == -1) {
    kvr_set_tcp_strerror("bind() for [[%s]:%hu] failed: %s", name, port, strerror_from_system(errno));
    ::close(fd);
    return FAIL;
  }
  if (listen(fd, 128) == -1) {
    kvr_set_tcp_strerror("listen() for [[%s]:%hu] failed: %s", name, port, strerror_from_system(errno));
    ::close(fd);
    return FAIL;
  }
  s->sockets[s->num_socks++] = fd;
  return SUCCEED;
}

}  // namespace

void kvr_set_tcp_strerror(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kvr_vsnprintf(tcp_error, sizeof(tcp_error), fmt, args);
  va_end(args);
}

void kvr_tcp_timeout_set(kvr_sock_t *s, int timeout) {
  s->timeout = timeout;
  alarm_deadline = timeout > 0 ? monotonic_now() + timeout : 0;
  alarm(static_cast<unsigned>(timeout));
}

void kvr_tcp_timeout_cleanup(kvr_sock_t *s) {
  if (s->timeout == 0) return;
  alarm(0);
  alarm_deadline = 0;
  s->timeout = 0;
}

bool kvr_tcp_time_is_up() { return alarm_deadline != 0 && monotonic_now() >= alarm_deadline; }

bool kvr_tcp_resolve(const char *host, in_addr *addr) {
  struct hostent *he = gethostbyname(host);
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) return false;
  memcpy(addr, he->h_addr_list[0], sizeof(*addr));
  return true;
}

uint64_t kvr_htole_uint64(uint64_t data) {
  unsigned char buf[8];
  for (int i = 0; i < 8; i++) buf[i] = static_cast<unsigned char>(data >> (8 * i));
  uint64_t out;
  memcpy(&out, buf, sizeof(out));
  return out;
}

uint64_t kvr_letoh_uint64(uint64_t data) {
  unsigned char buf[8];
  memcpy(buf, &data, sizeof(buf));
  uint64_t out = 0;
  for (int i = 7; i >= 0; i--) out = (out << 8) | buf[i];
  return out;
}

const char *kvr_tcp_strerror() {
  tcp_error[sizeof(tcp_error) - 1] = '\0';
  return tcp_error;
}

int kvr_tcp_listen(kvr_sock_t *s, const char *listen_ip, unsigned short listen_port) {
  kvr_tcp_clean(s);
  int ret = SUCCEED;
  if (listen_ip == nullptr) {
    ret = listen_one(s, nullptr, listen_port);
  } else {
    char *work = kvr_strdup(nullptr, listen_ip);
    char *ip = work;
    for (char *next; ret == SUCCEED && ip != nullptr; ip = next) {
      if ((next = strchr(ip, ',')) != nullptr) *next++ = '\0';
      ret = listen_one(s, ip, listen_port);
    }
    kvr_free(work);
  }
  if (ret == FAIL) close_listening(s);
  return ret;
}

int kvr_tcp_accept(kvr_sock_t *s) {
  kvr_tcp_unaccept(s);
  int listening = s->sockets[0];
  // With one socket, accept blocks just as select would: the call saved
  // matters on the passive path.
  if (s->num_socks > 1) {
    fd_set fds;
    FD_ZERO(&fds);
    int max_fd = -1;
    for (int i = 0; i < s->num_socks; i++) {
      FD_SET(s->sockets[i], &fds);
      if (s->sockets[i] > max_fd) max_fd = s->sockets[i];
    }
    if (select(max_fd + 1, &fds, nullptr, nullptr, nullptr) == -1) {
      kvr_set_tcp_strerror("select() failed: %s", strerror_from_system(errno));
      return FAIL;
    }
    for (int i = 0; i < s->num_socks; i++) {
      if (FD_ISSET(s->sockets[i], &fds)) {
        listening = s->sockets[i];
        break;
      }
    }
  }
  s->peer_len = sizeof(s->peer);
  int fd = accept4(listening, reinterpret_cast<sockaddr *>(&s->peer), &s->peer_len, SOCK_CLOEXEC);
  if (fd == -1) {
    kvr_set_tcp_strerror("accept() failed: %s", strerror_from_system(errno));
    return FAIL;
  }
  s->socket_orig = s->socket;
  s->socket = fd;
  s->accepted = 1;
  return SUCCEED;
}

void kvr_tcp_unaccept(kvr_sock_t *s) {
  if (s->accepted != 1) return;
  shutdown(s->socket, SHUT_RDWR);
  ::close(s->socket);
  s->socket = s->socket_orig;
  s->socket_orig = KVR_SOCKET_ERROR;
  s->accepted = 0;
}

namespace {

// Opens a socket of `type` (stream or datagram) from `source_ip` to the first
// address of `ip`; the shared body of the TCP and UDP connects.
int connect_generic(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout,
                    int type) {
  kvr_tcp_clean(s);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!kvr_tcp_resolve(ip, &addr.sin_addr)) {
    kvr_set_tcp_strerror("gethostbyname() failed for '%s': [%d] %s", ip, h_errno, hstrerror(h_errno));
    return FAIL;
  }
  if ((s->socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0)) == -1) {
    kvr_set_tcp_strerror("cannot create socket [[%s]:%d]: %s", ip, port, strerror_from_system(errno));
    return FAIL;
  }
  if (source_ip != nullptr) {
    struct sockaddr_in src {};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, source_ip, &src.sin_addr) != 1) {
      errno = EINVAL;
    } else if (bind(s->socket, reinterpret_cast<sockaddr *>(&src), sizeof(src)) == 0) {
      source_ip = nullptr;
    }
    if (source_ip != nullptr) {
      kvr_set_tcp_strerror("bind() failed: %s", strerror_from_system(errno));
      close_socket(s->socket);
      return FAIL;
    }
  }
  if (timeout != 0) kvr_tcp_timeout_set(s, timeout);
  if (::connect(s->socket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == -1) {
    kvr_set_tcp_strerror("cannot connect to [[%s]:%d]: %s", ip, port, strerror_from_system(errno));
    kvr_tcp_close(s);
    return FAIL;
  }
  return SUCCEED;
}

}  // namespace

int kvr_tcp_connect(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout) {
  return connect_generic(s, source_ip, ip, port, timeout, SOCK_STREAM);
}

int kvr_udp_connect(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout) {
  return connect_generic(s, source_ip, ip, port, timeout, SOCK_DGRAM);
}

int kvr_udp_send(kvr_sock_t *s, const void *data, size_t len) {
  // No EINTR retry: the alarm's interruption is the time-out.
  if (::send(s->socket, data, len, 0) != static_cast<ssize_t>(len)) {
    kvr_set_tcp_strerror("KVR_UDP_WRITE() failed: %s", strerror_from_system(errno));
    return FAIL;
  }
  return SUCCEED;
}

ssize_t kvr_udp_recv(kvr_sock_t *s, char **data) {
  // One datagram whole: a longer one is cut to the static buffer.
  ssize_t n = ::recv(s->socket, s->buf_stat, KVR_STAT_BUF_LEN - 1, 0);
  if (n == -1) {
    kvr_set_tcp_strerror("KVR_UDP_READ() failed: %s", strerror_from_system(errno));
    return FAIL;
  }
  s->buf_stat[n] = '\0';
  s->buf_type = KVR_BUF_TYPE_STAT;
  *data = s->buf_stat;
  return n;
}

int kvr_tcp_send_ext(kvr_sock_t *s, const char *data, unsigned char flags, int timeout) {
  if (timeout != 0) kvr_tcp_timeout_set(s, timeout);
  size_t len = strlen(data);
  unsigned char prefix[KVR_TCP_HEADER_LEN + KVR_TCP_LENGTH_LEN];
  memcpy(prefix, KVR_TCP_HEADER, KVR_TCP_HEADER_LEN);
  uint64_t le_len = kvr_htole_uint64(len);
  memcpy(prefix + KVR_TCP_HEADER_LEN, &le_len, KVR_TCP_LENGTH_LEN);

  // Prefix and data leave in one call: separate small writes would meet
  // Nagle's algorithm and the peer's delayed acknowledgement.
  struct iovec iov[2] = {{prefix, sizeof(prefix)}, {const_cast<char *>(data), len}};
  struct iovec *cur = (flags & KVR_TCP_FRAMED) ? iov : iov + 1;
  int count = (flags & KVR_TCP_FRAMED) ? 2 : 1;
  int ret = SUCCEED;
  while (count > 0) {
    // No EINTR retry: the alarm's interruption is the time-out.
    ssize_t n = writev(s->socket, cur, count);
    if (n == -1) {
      kvr_set_tcp_strerror("KVR_TCP_WRITE() failed: %s", strerror_from_system(errno));
      ret = FAIL;
      break;
    }
    size_t done = static_cast<size_t>(n);
    for (; count > 0 && done >= cur->iov_len; count--, cur++) done -= cur->iov_len;
    if (count > 0) {
      cur->iov_base = static_cast<char *>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  if (timeout != 0) kvr_tcp_timeout_cleanup(s);
  return ret;
}

void kvr_tcp_close(kvr_sock_t *s) {
  kvr_tcp_unaccept(s);
  kvr_tcp_free(s);
  kvr_tcp_timeout_cleanup(s);
  close_socket(s->socket);
}
