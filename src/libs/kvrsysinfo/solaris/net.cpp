// Network interface and listening socket items: interface counters from the
// kernel statistics, the interface list for discovery, and whether a TCP or
// UDP port is open, from the kernel's socket tables. Nothing is kept between
// requests.
#include "kvrsysinfo/solaris/net.h"

#include "kvrcommon/codes.h"
#include "kvrcommon/num.h"
#include "kvrplatform/listen.h"
#include "kvrsysinfo/placeholder.h"

namespace {

// Answers 1 when some socket of `proto` waits on the port of the request,
// else 0.
int listen_item(kvr_listen_proto proto, const char *param, AGENT_RESULT *result) {
  char port_text[8];
  unsigned short port;
  if (num_param(param) > 1 || get_param(param, 1, port_text, sizeof(port_text)) != 0 ||
      is_ushort(port_text, &port) != SUCCEED)
    return SYSINFO_FAIL;
  uint64_t count;
  if (kvr_listen_count(proto, port, &count) != 0) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, count > 1 ? 1 : count);
  return SYSINFO_OK;
}

}  // namespace

int NET_TCP_LISTEN(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return listen_item(KVR_LISTEN_TCP, param, result);
}

int NET_UDP_LISTEN(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return listen_item(KVR_LISTEN_UDP, param, result);
}

KVR_NOT_BUILT_YET(NET_IF_IN)
KVR_NOT_BUILT_YET(NET_IF_OUT)
KVR_NOT_BUILT_YET(NET_IF_TOTAL)
KVR_NOT_BUILT_YET(NET_IF_COLLISIONS)
KVR_NOT_BUILT_YET(NET_IF_DISCOVERY)
