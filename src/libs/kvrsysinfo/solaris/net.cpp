// Network interface and listening socket items: interface counters from the
// kernel statistics, the interface list for discovery, and whether a TCP or
// UDP port is open, from the kernel's socket tables. Nothing is kept between
// requests.
#include "kvrsysinfo/solaris/net.h"

#include <net/if.h>

#include <memory>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrplatform/listen.h"
#include "kvrsysinfo/params.h"
#include "kvrsysinfo/solaris/discovery_json.h"
#include "kvrsysinfo/solaris/kstat_access.h"
#include "kvrsysinfo/solaris/mode.h"

namespace {

// Answers 1 when some socket of `proto` waits on the port of the request,
// else 0.
int listen_item(kvr_listen_proto proto, const char *param, AGENT_RESULT *result) {
  char port_text[8];
  unsigned short port;
  if (too_many_params(param, 1) || !param_text(param, 1, port_text, sizeof(port_text)) ||
      is_ushort(port_text, &port) != SUCCEED)
    return SYSINFO_FAIL;
  uint64_t count;
  if (kvr_listen_count(proto, port, &count) != 0) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, count > 1 ? 1 : count);
  return SYSINFO_OK;
}

// The value names of one counter in one direction; a null 64-bit name
// means the counter exists only in 32 bits.
struct if_counter {
  const char *name64, *name32;
};

// One kind of counter in both directions.
struct if_counter_kind {
  if_counter in, out;
};

constexpr if_counter_kind IF_BYTES = {{"rbytes64", "rbytes"}, {"obytes64", "obytes"}};
constexpr if_counter_kind IF_PACKETS = {{"ipackets64", "ipackets"}, {"opackets64", "opackets"}};
constexpr if_counter_kind IF_ERRORS = {{nullptr, "ierrors"}, {nullptr, "oerrors"}};

bool if_value64(const char *ifname, const char *field, uint64_t *value) {
  kstat_named_t kn;
  if (field == nullptr || get_kstat_named_field(ifname, field, &kn) != SUCCEED) return false;
  *value = kn.value.ui64;
  return true;
}

bool if_value32(const char *ifname, const char *field, uint64_t *value) {
  kstat_named_t kn;
  if (get_kstat_named_field(ifname, field, &kn) != SUCCEED) return false;
  *value = kn.value.ui32;
  return true;
}

// The mode function of one direction: the 64-bit counter where the record
// has it, else the 32-bit one.
template <const if_counter_kind &kind, if_counter if_counter_kind::*direction>
int if_counter_mode(const char *, const char *ifname, unsigned, AGENT_RESULT *result) {
  const if_counter &c = kind.*direction;
  uint64_t value;
  if (!if_value64(ifname, c.name64, &value) && !if_value32(ifname, c.name32, &value)) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, value);
  return SYSINFO_OK;
}

// The mode function of both directions: the 64-bit sum when both 64-bit
// counters exist, else the sum of the 32-bit counters, wrapped as a 32-bit
// counter would.
template <const if_counter_kind &kind>
int if_total_mode(const char *, const char *ifname, unsigned, AGENT_RESULT *result) {
  uint64_t in, out;
  if (if_value64(ifname, kind.in.name64, &in) && if_value64(ifname, kind.out.name64, &out)) {
    SET_UI64_RESULT(result, in + out);
    return SYSINFO_OK;
  }
  if (!if_value32(ifname, kind.in.name32, &in) || !if_value32(ifname, kind.out.name32, &out))
    return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint32_t>(in + out));
  return SYSINFO_OK;
}

constexpr kvr_metric_func_t NET_IF_IN_BYTES = if_counter_mode<IF_BYTES, &if_counter_kind::in>;
constexpr kvr_metric_func_t NET_IF_IN_PACKETS = if_counter_mode<IF_PACKETS, &if_counter_kind::in>;
constexpr kvr_metric_func_t NET_IF_IN_ERRORS = if_counter_mode<IF_ERRORS, &if_counter_kind::in>;
constexpr kvr_metric_func_t NET_IF_OUT_BYTES = if_counter_mode<IF_BYTES, &if_counter_kind::out>;
constexpr kvr_metric_func_t NET_IF_OUT_PACKETS = if_counter_mode<IF_PACKETS, &if_counter_kind::out>;
constexpr kvr_metric_func_t NET_IF_OUT_ERRORS = if_counter_mode<IF_ERRORS, &if_counter_kind::out>;
constexpr kvr_metric_func_t NET_IF_TOTAL_BYTES = if_total_mode<IF_BYTES>;
constexpr kvr_metric_func_t NET_IF_TOTAL_PACKETS = if_total_mode<IF_PACKETS>;
constexpr kvr_metric_func_t NET_IF_TOTAL_ERRORS = if_total_mode<IF_ERRORS>;

constexpr MODE_FUNCTION if_in_modes[] = {
    {"bytes", NET_IF_IN_BYTES}, {"packets", NET_IF_IN_PACKETS}, {"errors", NET_IF_IN_ERRORS}, {nullptr, nullptr}};
constexpr MODE_FUNCTION if_out_modes[] = {
    {"bytes", NET_IF_OUT_BYTES}, {"packets", NET_IF_OUT_PACKETS}, {"errors", NET_IF_OUT_ERRORS}, {nullptr, nullptr}};
constexpr MODE_FUNCTION if_total_modes[] = {{"bytes", NET_IF_TOTAL_BYTES},
                                            {"packets", NET_IF_TOTAL_PACKETS},
                                            {"errors", NET_IF_TOTAL_ERRORS},
                                            {nullptr, nullptr}};

// The parameters of the interface items: the name (an absent name reads as
// empty and finds no record) and the mode, "bytes" when unreadable or empty.
int if_item(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result, const MODE_FUNCTION *fl) {
  char ifname[MAX_STRING_LEN], mode[16];
  if (too_many_params(param, 2) || !param_text(param, 1, ifname, sizeof(ifname))) return SYSINFO_FAIL;
  param_text_or(param, 2, mode, sizeof(mode), "bytes");
  return dispatch_mode_function(fl, mode, cmd, ifname, flags, result);
}

struct nameindex_freer {
  void operator()(struct if_nameindex *list) const { if_freenameindex(list); }
};

}  // namespace

int NET_IF_IN(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  return if_item(cmd, param, flags, result, if_in_modes);
}

int NET_IF_OUT(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  return if_item(cmd, param, flags, result, if_out_modes);
}

int NET_IF_TOTAL(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  return if_item(cmd, param, flags, result, if_total_modes);
}

int NET_IF_COLLISIONS(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char ifname[MAX_STRING_LEN];
  uint64_t value;
  if (too_many_params(param, 1) || !param_text(param, 1, ifname, sizeof(ifname)) ||
      !if_value32(ifname, "collisions", &value))
    return SYSINFO_FAIL;
  SET_UI64_RESULT(result, value);
  return SYSINFO_OK;
}

// Lists the interfaces in the system's order. When the system cannot give
// the list at all the item fails, as the file system discovery does when
// its table cannot be read.
int NET_IF_DISCOVERY(const char *, const char *, unsigned, AGENT_RESULT *result) {
  std::unique_ptr<struct if_nameindex, nameindex_freer> list(if_nameindex());
  if (list == nullptr) return SYSINFO_FAIL;
  discovery_json j;
  kvr_json_addarray(j.get(), "data");
  for (const struct if_nameindex *i = list.get(); i->if_index != 0; i++) {
    kvr_json_addobject(j.get(), nullptr);
    kvr_json_addstring(j.get(), "{#IFNAME}", i->if_name, KVR_JSON_TYPE_STRING);
    kvr_json_close(j.get());
  }
  kvr_json_close(j.get());
  SET_STR_RESULT(result, kvr_strdup(nullptr, j.get()->buffer));
  return SYSINFO_OK;
}

int NET_TCP_LISTEN(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return listen_item(KVR_LISTEN_TCP, param, result);
}

int NET_UDP_LISTEN(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return listen_item(KVR_LISTEN_UDP, param, result);
}
