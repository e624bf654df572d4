// TCP port check and the connect-and-greeting exchange of the service
// checks. Each call opens and closes its own connection, bounded by the
// configured Timeout; nothing is kept between calls.
#include "kvrsysinfo/common/net.h"

#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrcommon/num.h"
#include "kvrcommon/settings.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/params.h"

namespace {

bool network_error() {
  kavrel_log(LVL_DEBUG, "TCP expect network error: %s", kvr_tcp_strerror());
  return false;
}

// Sends `request` when given and, when a greeting is expected, compares the
// start of the reply with it; false on a network failure or a mismatch.
bool greeted(kvr_sock_t *s, const char *request, const char *expect) {
  if (request != nullptr && kvr_tcp_send_ext(s, request, 0, 0) == FAIL) return network_error();
  if (expect == nullptr) return true;
  char *reply;
  if (kvr_tcp_recv_ext(s, &reply, 0, 0) == FAIL) return network_error();
  if (strncmp(reply, expect, strlen(expect)) == 0) return true;
  kavrel_log(LVL_DEBUG, "TCP expect content error: expected [%s] received [%s]", expect, reply);
  return false;
}

}  // namespace

int tcp_expect(const char *host, unsigned short port, int timeout, const char *request, const char *expect,
               const char *sendtoclose, uint64_t *value) {
  kavrel_log(LVL_DEBUG, "In %s() host:'%s' port:%hu", __func__, host, port);
  *value = 0;
  kvr_sock_t s;
  if (kvr_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout) == FAIL) {
    network_error();
    return SYSINFO_OK;
  }
  if (greeted(&s, request, expect)) {
    *value = 1;
    // The service has answered as it should: a goodbye that cannot be sent
    // any more does not change that.
    if (sendtoclose != nullptr && kvr_tcp_send_ext(&s, sendtoclose, 0, 0) == FAIL) network_error();
  }
  kvr_tcp_close(&s);
  kavrel_log(LVL_DEBUG, "End of %s() value:%llu", __func__, static_cast<unsigned long long>(*value));
  return SYSINFO_OK;
}

int NET_TCP_PORT(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char host[SERVICE_HOST_LEN], port_text[SERVICE_PORT_LEN];
  unsigned short port;
  if (too_many_params(param, 2) || !param_text_optional(param, 1, host, sizeof(host)) ||
      !param_text_optional(param, 2, port_text, sizeof(port_text)) || is_ushort(port_text, &port) != SUCCEED)
    return SYSINFO_FAIL;
  uint64_t value;
  tcp_expect(*host != '\0' ? host : SERVICE_DEFAULT_HOST, port, CONFIG_TIMEOUT, nullptr, nullptr, nullptr, &value);
  SET_UI64_RESULT(result, value);
  return SYSINFO_OK;
}
