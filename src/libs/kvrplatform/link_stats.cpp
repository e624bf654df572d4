// The interface counters through the routing netlink. A request names the
// interface (so that an interface re-created under its old name is found, as
// its statistics directory would be) and sets the extended mask to none of
// the optional parts (VF lists, bridge VLANs and the like): the answer holds
// the link attributes and statistics and nothing that can grow with the
// hardware. Nothing is shared between processes.
#include "kvrplatform/link_stats.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kvrplatform/text.h"

namespace {

struct link_request {
  nlmsghdr nlh;
  ifinfomsg ifi;
  rtattr mask_attr;
  uint32_t mask;
  rtattr name_attr;
  char name[IFNAMSIZ];
};
static_assert(offsetof(link_request, mask_attr) == NLMSG_LENGTH(sizeof(ifinfomsg)));
static_assert(offsetof(link_request, name_attr) == offsetof(link_request, mask_attr) + RTA_LENGTH(sizeof(uint32_t)));
static_assert(sizeof(link_request) == offsetof(link_request, name_attr) + RTA_LENGTH(IFNAMSIZ));

// An answer for one interface of ordinary hardware fits many times over; a
// longer one is cut by the kernel and refused here.
constexpr size_t kAnswerBuffer = 32768;

// The kept socket and the process that opened it: a child must not share
// its parent's socket, whose answers would reach either process.
int link_fd = -1;
pid_t link_owner = 0;

int kept_socket() {
  pid_t self = kvr_self_pid();
  if (link_fd >= 0 && link_owner == self) return link_fd;
  if (link_fd >= 0) ::close(link_fd);
  link_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  link_owner = self;
  return link_fd;
}

void drop_socket() {
  if (link_fd >= 0) ::close(link_fd);
  link_fd = -1;
}

link_request make_request(const char *name, size_t len, unsigned seq) {
  link_request r{};
  r.nlh.nlmsg_len = sizeof(r);
  r.nlh.nlmsg_type = RTM_GETLINK;
  r.nlh.nlmsg_flags = NLM_F_REQUEST;
  r.nlh.nlmsg_seq = seq;
  r.ifi.ifi_family = AF_UNSPEC;
  r.mask_attr.rta_type = IFLA_EXT_MASK;
  r.mask_attr.rta_len = RTA_LENGTH(sizeof(r.mask));
  r.mask = 0;  // the statistics stay in (no RTEXT_FILTER_SKIP_STATS); no extras
  r.name_attr.rta_type = IFLA_IFNAME;
  // The whole field, padded with NULs, so that no bytes trail the last
  // attribute.
  r.name_attr.rta_len = RTA_LENGTH(sizeof(r.name));
  memcpy(r.name, name, len);
  return r;
}

// Takes the counters out of one RTM_NEWLINK answer; false without the
// 64-bit statistics.
bool parse_link(const nlmsghdr *h, kvr_link_counters *out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type != IFLA_STATS64 || RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64)) continue;
    rtnl_link_stats64 s;
    memcpy(&s, RTA_DATA(a), sizeof(s));  // netlink aligns attributes to 4 bytes only
    *out = {ifi->ifi_index, s.rx_bytes, s.rx_packets, s.rx_errors, s.tx_bytes, s.tx_packets, s.tx_errors,
            s.collisions};
    return true;
  }
  return false;
}

// Reads until the answer of `seq` arrives (answers to a request that an
// interruption left unread are skipped) and takes it apart.
kvr_link_status receive_answer(int fd, unsigned seq, kvr_link_counters *out) {
  alignas(nlmsghdr) static char buf[kAnswerBuffer];
  for (;;) {
    // MSG_TRUNC: the length of the whole answer, so that a cut one shows.
    ssize_t n = kvr_no_eintr([&] { return recv(fd, buf, sizeof(buf), MSG_TRUNC); });
    if (n <= 0 || static_cast<size_t>(n) > sizeof(buf)) return KVR_LINK_REFUSED;
    size_t len = static_cast<size_t>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        int error = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
          error = static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
        return error == -ENODEV ? KVR_LINK_GONE : KVR_LINK_REFUSED;
      }
      if (h->nlmsg_type == RTM_NEWLINK) return parse_link(h, out) ? KVR_LINK_OK : KVR_LINK_REFUSED;
    }
  }
}

}  // namespace

kvr_link_status kvr_link_counters_get(const char *name, kvr_link_counters *out) {
  static unsigned seq = 0;
  size_t len = strlen(name);
  // No interface name is this long, or empty.
  if (len == 0 || len >= IFNAMSIZ) return KVR_LINK_GONE;
  int fd = kept_socket();
  if (fd < 0) return KVR_LINK_REFUSED;
  link_request r = make_request(name, len, ++seq);
  ssize_t sent = kvr_no_eintr([&] { return send(fd, &r, sizeof(r), 0); });
  kvr_link_status status = sent == static_cast<ssize_t>(sizeof(r)) ? receive_answer(fd, r.nlh.nlmsg_seq, out)
                                                                   : KVR_LINK_REFUSED;
  // A socket that failed may hold a half-read answer: the next request
  // starts on a new one.
  if (status == KVR_LINK_REFUSED) drop_socket();
  return status;
}
