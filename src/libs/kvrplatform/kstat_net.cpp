// The network interface records of the kernel statistics layer: module
// "link", instance the interface index, one named record per interface with
// its counters. On the host the kernel is asked for one interface at a time
// over the routing netlink (one request gives the index and every counter);
// where that is refused, and under a test root, /sys/class/net names the
// interfaces and their statistics directories hold the counters. Nothing
// here is shared between processes.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvrplatform/kstat_source.h"
#include "kvrplatform/root.h"

namespace {

// One counter: its statistics file, its field of the link statistics, and
// the named values it gives: the 64-bit counter (when the name is not null)
// and the low 32 bits under the plain name.
struct net_counter {
  const char *file;
  uint64_t kvr_link_counters::*field;
  const char *name64;
  const char *name32;
};
constexpr std::array<net_counter, 7> kCounters = {{
    {"rx_bytes", &kvr_link_counters::rx_bytes, "rbytes64", "rbytes"},
    {"rx_packets", &kvr_link_counters::rx_packets, "ipackets64", "ipackets"},
    {"rx_errors", &kvr_link_counters::rx_errors, nullptr, "ierrors"},
    {"tx_bytes", &kvr_link_counters::tx_bytes, "obytes64", "obytes"},
    {"tx_packets", &kvr_link_counters::tx_packets, "opackets64", "opackets"},
    {"tx_errors", &kvr_link_counters::tx_errors, nullptr, "oerrors"},
    {"collisions", &kvr_link_counters::collisions, nullptr, "collisions"},
}};

// Stores the named values of one counter at kn[*n] onwards.
void put_counter(kstat_named_t *kn, unsigned *n, const net_counter &c, uint64_t value) {
  if (c.name64 != nullptr) kvr_kstat_set_named(&kn[(*n)++], c.name64, KSTAT_DATA_UINT64, value);
  kvr_kstat_set_named(&kn[(*n)++], c.name32, KSTAT_DATA_UINT32, value);
}

// Stores every counter of the link statistics; the number of named values.
unsigned put_link(kstat_named_t *kn, const kvr_link_counters &counters) {
  unsigned n = 0;
  for (const net_counter &c : kCounters) put_counter(kn, &n, c, counters.*c.field);
  return n;
}

bool read_uint(kvr_kstat_state *st, const std::string &path, uint64_t *value) {
  return kvr_text_read(path.c_str(), &st->small_file) && kvr_kstat_parse_uint(st->small_file.text(), value);
}

// Interface indexes. Under the root "/" the kernel is asked by name through
// one socket, which costs a fraction of opening an ifindex file per
// interface; under a fixture tree, or for a name the kernel does not know
// here (a /sys of another network namespace), the ifindex file answers.
class index_source {
 public:
  explicit index_source(kvr_kstat_state *st)
      : st_(st), fd_(kvr_platform_is_host() ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1) {}
  bool get(const std::string &name, uint64_t *index) {
    ifreq req{};
    if (fd_.get() >= 0 && name.size() < sizeof(req.ifr_name)) {
      memcpy(req.ifr_name, name.c_str(), name.size() + 1);
      if (ioctl(fd_.get(), SIOCGIFINDEX, &req) == 0 && req.ifr_ifindex > 0) {
        *index = static_cast<uint64_t>(req.ifr_ifindex);
        return true;
      }
    }
    return read_uint(st_, "/sys/class/net/" + name + "/ifindex", index);
  }

 private:
  kvr_kstat_state *st_;
  kvr_fd_owner fd_;
};

kvr_kstat_desc net_desc(int index, std::string name) {
  return {"link", index, std::move(name), KSTAT_TYPE_NAMED, "net", KVR_KS_NET};
}

}  // namespace

size_t kvr_kstat_net_values() {
  size_t n = 0;
  for (const net_counter &c : kCounters) n += c.name64 != nullptr ? 2 : 1;
  return n;
}

void kvr_kstat_describe_nets(kvr_kstat_state *st, std::vector<kvr_kstat_desc> *out) {
  kvr_platform_dir dir("/sys/class/net");
  if (!dir.ok()) return;
  std::vector<kvr_kstat_desc> nets;
  index_source indexes(st);
  for (std::string_view entry; dir.next(&entry);) {
    std::string name(entry);
    if (name.starts_with('.') || name.size() >= static_cast<size_t>(KSTAT_STRLEN)) continue;
    uint64_t index;
    if (!indexes.get(name, &index) || index > INT32_MAX) continue;
    nets.push_back(net_desc(static_cast<int>(index), name));
  }
  std::sort(nets.begin(), nets.end(), [](const kvr_kstat_desc &a, const kvr_kstat_desc &b) {
    return a.instance != b.instance ? a.instance < b.instance : a.name < b.name;
  });
  out->insert(out->end(), nets.begin(), nets.end());
}

int kvr_kstat_describe_net(kvr_kstat_state *st, const char *name, kvr_kstat_desc *desc) {
  if (!kvr_platform_is_host()) return -1;
  switch (kvr_link_counters_get(name, &st->net_fresh)) {
    case KVR_LINK_OK:
      if (st->net_fresh.index <= 0) return 0;
      st->net_fresh_name = name;
      *desc = net_desc(st->net_fresh.index, name);
      return 1;
    case KVR_LINK_GONE:
      return 0;
    default:
      return -1;
  }
}

int kvr_kstat_net_from_link(const char *name, kstat_named_t *kn) {
  kvr_link_counters counters;
  kvr_link_status status = kvr_link_counters_get(name, &counters);
  if (status != KVR_LINK_OK) return status == KVR_LINK_GONE ? 0 : -1;
  return static_cast<int>(put_link(kn, counters));
}

int kvr_kstat_net_from_sysfs(kvr_kstat_state *st, const char *name, kstat_named_t *kn) {
  unsigned n = 0;
  for (const net_counter &c : kCounters) {
    char path[128];
    uint64_t value;
    snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/%s", name, c.file);
    // A counter the interface does not offer is left out of its record.
    if (kvr_text_read_kept(path, &st->small_file) && kvr_kstat_parse_uint(st->small_file.text(), &value))
      put_counter(kn, &n, c, value);
  }
  return static_cast<int>(n);
}

int kvr_kstat_read_net(kvr_kstat_state *st, kstat_t *ksp) {
  auto *kn = static_cast<kstat_named_t *>(ksp->ks_data);
  int n = -1;
  if (!st->net_fresh_name.empty() && st->net_fresh_name == ksp->ks_name) {
    // The lookup that found this record has just asked the kernel.
    n = static_cast<int>(put_link(kn, st->net_fresh));
  } else if (kvr_platform_is_host()) {
    n = kvr_kstat_net_from_link(ksp->ks_name, kn);
  }
  st->net_fresh_name.clear();
  if (n < 0) n = kvr_kstat_net_from_sysfs(st, ksp->ks_name, kn);
  if (n == 0) return -1;
  ksp->ks_ndata = static_cast<unsigned>(n);
  ksp->ks_data_size = ksp->ks_ndata * sizeof(*kn);
  return 0;
}
