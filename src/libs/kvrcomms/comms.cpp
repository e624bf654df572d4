// TCP transport over IPv4 and IPv6: sockets, framing and time-outs, and the
// UDP request socket of the service checks. The error text is per process;
// the listening sockets of a record are inherited by the listener processes,
// which all accept on them.
#include "kvrcomms/comms.h"
#include "kvrcomms/tcp_internal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "kvrcommon/codes.h"
#include "kvrcommon/list.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/num.h"
#include "kvrcommon/str.h"
#include "kvrcomms/address.h"
#include "kvrlog/log.h"

namespace {

char tcp_error[255];

// When the alarm that a record armed is due (monotonic seconds), 0 when none
// is armed. Loops whose system calls never block, and so are never
// interrupted by the alarm, stop on it instead.
double alarm_deadline;

// The time-out of the current call when its alarm is not armed yet: an
// exchange whose system calls never wait (the common passive request, whose
// key has arrived and whose answer fits the socket buffer) needs no alarm,
// so it is armed only when a call would wait. Null when none is pending.
kvr_sock_t *deferred_sock;
int deferred_timeout;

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

// Opens one listening socket of `family` on `ip` (every address of the
// family when null) into the record's next slot. An IPv6 socket takes IPv4
// peers too (as mapped addresses) unless `v6only`. A failing socket() call
// leaves its errno.
int listen_one(kvr_sock_t *s, const char *ip, int family, unsigned short port, bool v6only) {
  const char *name = ip != nullptr ? ip : "-";
  if (s->num_socks == KVR_SOCKET_COUNT) {
    kvr_set_tcp_strerror("not enough space for socket [[%s]:%hu]", name, port);
    return FAIL;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    int err = errno;
    kvr_set_tcp_strerror("socket() for [[%s]:%hu] failed: %s", name, port, strerror_from_system(errno));
    errno = err;
    return FAIL;
  }
  // A refused option only leaves its message: the bind tells whether the
  // socket is usable.
  auto option = [&](int level, int name_of_option, int value) {
    if (setsockopt(fd, level, name_of_option, &value, sizeof(value)) == -1)
      kvr_set_tcp_strerror("setsockopt() for [[%s]:%hu] failed: %s", name, port, strerror_from_system(errno));
  };
  option(SOL_SOCKET, SO_REUSEADDR, 1);
  if (family == AF_INET6) option(IPPROTO_IPV6, IPV6_V6ONLY, v6only ? 1 : 0);
  sockaddr_storage addr;
  socklen_t len;
  if (kvr_bind_sockaddr(ip, family, port, &addr, &len) != SUCCEED ||
      bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == -1) {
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

// Every address of both families on one socket; 0.0.0.0 where the kernel
// has no IPv6 at all (booted with ipv6.disable=1).
int listen_all(kvr_sock_t *s, unsigned short port) {
  if (listen_one(s, nullptr, AF_INET6, port, false) == SUCCEED) return SUCCEED;
  if (errno != EAFNOSUPPORT) return FAIL;
  kavrel_log(LVL_DEBUG, "IPv6 is not supported: listening on IPv4 addresses only (%s)", kvr_tcp_strerror());
  return listen_one(s, nullptr, AF_INET, port, false);
}

// The family of a ListenIP entry as is_ip4 sees a dotted quad (whose
// octets bind checks), or IPv6; 0 for an entry that is neither.
int listen_family(const char *ip) {
  if (is_ip4(ip) == SUCCEED) return AF_INET;
  return is_ip6(ip) == SUCCEED ? AF_INET6 : 0;
}

// Listens on each entry of the comma-separated list, in order.
int listen_list(kvr_sock_t *s, const char *listen_ip, unsigned short port) {
  std::vector<std::string> entries = kvr_split_list(listen_ip);
  // With an IPv4 entry beside them, the IPv6 sockets must leave the IPv4
  // addresses to it, or 0.0.0.0 and :: could not both be bound.
  std::vector<int> families;
  for (const std::string &ip : entries) families.push_back(listen_family(ip.c_str()));
  bool v6only = std::find(families.begin(), families.end(), AF_INET) != families.end();
  for (size_t i = 0; i < entries.size(); i++) {
    if (families[i] == 0) {
      kvr_set_tcp_strerror("incorrect IP address [%s]", entries[i].c_str());
      return FAIL;
    }
    if (listen_one(s, entries[i].c_str(), families[i], port, v6only) != SUCCEED) return FAIL;
  }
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

void kvr_tcp_timeout_begin(kvr_sock_t *s, int timeout) {
  if (timeout == 0) return;
  if (s->timeout != 0) {
    kvr_tcp_timeout_set(s, timeout);
    return;
  }
  deferred_sock = s;
  deferred_timeout = timeout;
}

bool kvr_tcp_timeout_pending() { return deferred_sock != nullptr; }

void kvr_tcp_timeout_arm() {
  if (deferred_sock == nullptr) return;
  kvr_tcp_timeout_set(deferred_sock, deferred_timeout);
  deferred_sock = nullptr;
}

void kvr_tcp_timeout_end(kvr_sock_t *s, int timeout) {
  deferred_sock = nullptr;
  if (timeout != 0) kvr_tcp_timeout_cleanup(s);
}

bool kvr_tcp_time_is_up() { return alarm_deadline != 0 && monotonic_now() >= alarm_deadline; }

int kvr_tcp_time_left_ms() {
  if (alarm_deadline == 0) return -1;
  double left = alarm_deadline - monotonic_now();
  return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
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
  int ret = listen_ip == nullptr ? listen_all(s, listen_port) : listen_list(s, listen_ip, listen_port);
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
  if (s->io != nullptr) s->io->close(s);
  shutdown(s->socket, SHUT_RDWR);
  ::close(s->socket);
  s->socket = s->socket_orig;
  s->socket_orig = KVR_SOCKET_ERROR;
  s->accepted = 0;
}

namespace {

// The resolver error as gethostbyname would have reported it, so that the
// messages stay those of the IPv4 agent.
int host_error(int eai) {
  switch (eai) {
    case EAI_NONAME:
      return HOST_NOT_FOUND;
    case EAI_AGAIN:
      return TRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return NO_DATA;
    default:
      return NO_RECOVERY;
  }
}

// Stores the addresses of `ip` for sockets of `type` and `port`, both
// families, in the resolver's order; the caller frees them.
int resolve(const char *ip, unsigned short port, int type, addrinfo **answer) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  kvr_snprintf(service, sizeof(service), "%hu", port);
  if (int rc = getaddrinfo(ip, service, &hints, answer); rc != 0) {
    int code = host_error(rc);
    kvr_set_tcp_strerror("gethostbyname() failed for '%s': [%d] %s", ip, code, hstrerror(code));
    return FAIL;
  }
  return SUCCEED;
}

// Binds the record's socket to `source_ip` when it is of the destination's
// family; a source of the other family is left out, with a debug line.
int bind_source(kvr_sock_t *s, const char *source_ip, const char *ip, int family) {
  int source_family = kvr_addr_family(source_ip);
  if (source_family != 0 && source_family != family) {
    kavrel_log(LVL_DEBUG, "source address [%s] is not of the family of [%s]: connecting without it", source_ip, ip);
    return SUCCEED;
  }
  sockaddr_storage src;
  socklen_t len;
  if (source_family == 0) {
    errno = EINVAL;
  } else if (kvr_bind_sockaddr(source_ip, family, 0, &src, &len) == SUCCEED &&
             bind(s->socket, reinterpret_cast<sockaddr *>(&src), len) == 0) {
    return SUCCEED;
  }
  kvr_set_tcp_strerror("bind() failed: %s", strerror_from_system(errno));
  return FAIL;
}

// Connects the record's socket, made anew, to one address of the answer.
int connect_one(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, const addrinfo *ai) {
  close_socket(s->socket);
  if ((s->socket = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0)) == -1) {
    kvr_set_tcp_strerror("cannot create socket [[%s]:%d]: %s", ip, port, strerror_from_system(errno));
    return FAIL;
  }
  if (source_ip != nullptr && bind_source(s, source_ip, ip, ai->ai_family) != SUCCEED) return FAIL;
  if (::connect(s->socket, ai->ai_addr, ai->ai_addrlen) == -1) {
    kvr_set_tcp_strerror("cannot connect to [[%s]:%d]: %s", ip, port, strerror_from_system(errno));
    return FAIL;
  }
  return SUCCEED;
}

// Opens a socket of `type` (stream or datagram) from `source_ip` to `ip`,
// trying each address of its answer in turn until one connects or the
// time-out ends; the shared body of the TCP and UDP connects.
int connect_generic(kvr_sock_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout,
                    int type) {
  kvr_tcp_clean(s);
  addrinfo *answer;
  if (resolve(ip, port, type, &answer) != SUCCEED) return FAIL;
  if (timeout != 0) kvr_tcp_timeout_set(s, timeout);
  int ret = FAIL;
  for (const addrinfo *ai = answer; ai != nullptr && ret == FAIL && (ai == answer || !kvr_tcp_time_is_up());
       ai = ai->ai_next)
    ret = connect_one(s, source_ip, ip, port, ai);
  freeaddrinfo(answer);
  if (ret == FAIL) kvr_tcp_close(s);
  return ret;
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

namespace {

// One write of the remaining pieces. While the time-out is pending it must
// not wait: it writes what the socket takes now, and the alarm is armed
// before any write that may wait.
ssize_t write_some(int fd, struct iovec *iov, int count) {
  if (kvr_tcp_timeout_pending()) {
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT);
    if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    kvr_tcp_timeout_arm();
  }
  return writev(fd, iov, count);
}

}  // namespace

int kvr_tcp_send_ext(kvr_sock_t *s, const char *data, unsigned char flags, int timeout) {
  kvr_tcp_timeout_begin(s, timeout);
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
  if (s->io != nullptr) {
    int ret = s->io->write(s, cur, count);
    kvr_tcp_timeout_end(s, timeout);
    return ret;
  }
  int ret = SUCCEED;
  while (count > 0) {
    // No EINTR retry: the alarm's interruption is the time-out. A write that
    // the alarm interrupts once part of the data has left returns that part,
    // not EINTR, and the alarm has rung: the next write would wait without
    // limit for a peer that reads nothing.
    ssize_t n = -1;
    if (kvr_tcp_time_is_up())
      errno = EINTR;
    else
      n = write_some(s->socket, cur, count);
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
  kvr_tcp_timeout_end(s, timeout);
  return ret;
}

void kvr_tcp_close(kvr_sock_t *s) {
  kvr_tcp_unaccept(s);
  if (s->io != nullptr) s->io->close(s);
  kvr_tcp_free(s);
  kvr_tcp_timeout_cleanup(s);
  close_socket(s->socket);
}
