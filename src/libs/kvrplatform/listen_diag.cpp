// The listening-socket count through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag): one dump per family of the sockets in the
// wanted state whose local port is the given one, both filtered by the
// kernel, so that a host with many connections costs no more than a quiet
// one. The caller owns the netlink socket, one per request; nothing is
// shared.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kvrplatform/listen.h"
#include "kvrplatform/text.h"

namespace {

// The request: a dump of one family and protocol, restricted to one state,
// with a filter program that keeps the sockets whose local port equals the
// port carried by its second operation.
struct diag_request {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
  rtattr bytecode;
  inet_diag_bc_op port_eq[2];
};
static_assert(sizeof(diag_request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_LENGTH(2 * sizeof(inet_diag_bc_op)));

// Large enough that the kernel never has to cut a dump part for us.
constexpr size_t kReceiveBuffer = 32768;

diag_request make_request(kvr_listen_proto proto, kvr_listen_family family, unsigned short port, unsigned seq) {
  diag_request r{};
  r.nlh.nlmsg_len = sizeof(r);
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.nlh.nlmsg_seq = seq;
  r.req.sdiag_family = family == KVR_LISTEN_IPV4 ? AF_INET : AF_INET6;
  if (proto == KVR_LISTEN_TCP) {
    r.req.sdiag_protocol = IPPROTO_TCP;
    r.req.idiag_states = 1u << TCP_LISTEN;
    // Lets the kernel skip other listeners before running the filter; it
    // means "any port" when 0, so port 0 relies on the filter alone. (The
    // UDP dump compares this field in the wrong byte order, so it is left
    // to the filter there.)
    r.req.id.idiag_sport = htons(port);
  } else {
    r.req.sdiag_protocol = IPPROTO_UDP;
    r.req.idiag_states = 1u << TCP_CLOSE;  // bound but not connected
  }
  r.bytecode.rta_type = INET_DIAG_REQ_BYTECODE;
  r.bytecode.rta_len = RTA_LENGTH(sizeof(r.port_eq));
  // Match: jump past the program (accept); no match: jump beyond it (reject).
  r.port_eq[0] = {INET_DIAG_BC_S_EQ, sizeof(r.port_eq), sizeof(r.port_eq) + 4};
  r.port_eq[1] = {0, 0, port};
  return r;
}

bool send_request(int fd, const diag_request &r) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = kvr_no_eintr(
      [&] { return sendto(fd, &r, sizeof(r), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)); });
  return n == static_cast<ssize_t>(sizeof(r));
}

// Counts the sockets of one received part. 1: the dump goes on, 0: it is
// complete, -1: the kernel refused it.
int count_part(const char *buf, size_t len, unsigned seq, uint64_t *count) {
  for (auto *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) return -1;
    if (h->nlmsg_type == NLMSG_DONE) {
      // Kernels since 4.x put the dump's own result behind NLMSG_DONE.
      int status = 0;
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(status))) memcpy(&status, NLMSG_DATA(h), sizeof(status));
      return status < 0 ? -1 : 0;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) (*count)++;
  }
  return 1;
}

// Reads the dump's parts until it completes; only the kernel (port 0) is
// heard.
int receive_dump(int fd, unsigned seq, uint64_t *count) {
  alignas(nlmsghdr) static char buf[kReceiveBuffer];
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = kvr_no_eintr([&] { return recvmsg(fd, &msg, 0); });
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0) return -1;
    if (from.nl_pid != 0) continue;
    int r = count_part(buf, static_cast<size_t>(n), seq, count);
    if (r <= 0) return r;
  }
}

}  // namespace

int kvr_listen_diag_open() { return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

int kvr_listen_count_diag(int fd, kvr_listen_proto proto, kvr_listen_family family, unsigned short port,
                          uint64_t *count) {
  static unsigned seq = 0;
  if (fd < 0) return -1;
  diag_request r = make_request(proto, family, port, ++seq);
  uint64_t n = 0;
  if (!send_request(fd, r) || receive_dump(fd, r.nlh.nlmsg_seq, &n) != 0) return -1;
  *count = n;
  return 0;
}
