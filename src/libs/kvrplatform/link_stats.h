// The counters of one network interface from the kernel's routing netlink:
// one RTM_GETLINK request by name over a socket that each process keeps
// (close-on-exec, opened anew by a child that inherited its parent's), and
// the 64-bit link statistics of the answer. The socket is the only state;
// it is private to the process that opened it.
#pragma once

#include <cstdint>

// The 64-bit link statistics the interface items use, as the kernel keeps
// them for the interface (the same figures as /sys/class/net/IF/statistics).
struct kvr_link_counters {
  int index;
  uint64_t rx_bytes, rx_packets, rx_errors;
  uint64_t tx_bytes, tx_packets, tx_errors;
  uint64_t collisions;
};

enum kvr_link_status : int {
  KVR_LINK_REFUSED = -1,  // no routing netlink here, or its answer was not understood
  KVR_LINK_OK = 0,
  KVR_LINK_GONE = 1,  // the kernel knows no interface of that name
};

// Asks the kernel for the interface `name` of this process's network
// namespace; KVR_LINK_OK with *out filled, or why not.
kvr_link_status kvr_link_counters_get(const char *name, kvr_link_counters *out);
