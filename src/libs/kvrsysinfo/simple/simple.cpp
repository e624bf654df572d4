// TCP service checks: one exchange per call with a well-known service (ssh,
// smtp, ftp, http, pop, nntp, imap, telnet, ntp, plain tcp), each opening and
// closing its own connection within the configured Timeout. Nothing is kept
// between calls.
#include "kvrsysinfo/simple/simple.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kvrcommon/clock.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/comms.h"
#include "kvrcomms/telnet.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/params.h"
#include "kvrsysinfo/simple/ntp.h"

namespace {

// Turns a service[,ip][,port] request into one number. check_service reads the parameters, finds
// the service's row in SERVICES and lets run_exchange pick the routine for it; the outcome comes
// back only through a value that starts at 0. That value is 1 for a good ssh or telnet answer, but
// the server's clock in Unix seconds for ntp. Once the parameters are accepted the item succeeds,
// so a service that is down gives 0 and not SYSINFO_FAIL.
constexpr size_t SERVICE_LEN = 16;
constexpr char SSH_VERSION_CHARS[] = "0123456789-. ";
constexpr char SSH_SOFTWARE[] = "kavrel_agent";
// Floor for the measured seconds: 0.0 means the check failed, so a success timed at 0.00003 is
// reported as 0.0001.
constexpr double MIN_PERF = 0.0001;

enum class exchange_t { ssh, ntp, expect, telnet };

struct service_row {
  std::string_view name;
  unsigned short port;  // 0: the port parameter is required
  exchange_t exchange;
  // Both texts go to tcp_expect unchanged. They are null in the http and tcp rows, and in rows
  // whose exchange does not use them.
  const char *expect;
  const char *sendtoclose;
};

constexpr service_row SERVICES[] = {
    {"ssh", 22, exchange_t::ssh, nullptr, nullptr},
    {"ntp", 123, exchange_t::ntp, nullptr, nullptr},
    {"service.ntp", 123, exchange_t::ntp, nullptr, nullptr},
    {"smtp", 25, exchange_t::expect, "220", "QUIT\n"},
    {"ftp", 21, exchange_t::expect, "220", "QUIT\n"},
    {"http", 80, exchange_t::expect, nullptr, nullptr},
    {"pop", 110, exchange_t::expect, "+OK", "QUIT\n"},
    {"nntp", 119, exchange_t::expect, "200", "QUIT\n"},
    {"imap", 143, exchange_t::expect, "* OK", "a1 LOGOUT\n"},
    {"tcp", 0, exchange_t::expect, nullptr, nullptr},
    {"telnet", 23, exchange_t::telnet, nullptr, nullptr},
};

// The match is exact and case-sensitive, so "SSH" finds nothing. The row returned lives in the
// constant table and is never freed.
const service_row *find_service(std::string_view name) {
  for (const service_row &row : SERVICES)
    if (row.name == name) return &row;
  return nullptr;
}

// The answer to an SSH greeting: our identification with the protocol
// version of the greeting, or "0\n" for a greeting that is not SSH.
void ssh_answer(char *greeting, char *answer, size_t len, uint64_t *value) {
  // *value is not touched here; the 0 set by check_ssh stands.
  if (strncmp(greeting, "SSH", 3) != 0) {
    kvr_strlcpy(answer, "0\n", len);
    return;
  }
  // A bare "SSH" has no fifth character, so version then points at the terminator instead of past
  // it.
  char *version = strlen(greeting) > 4 ? greeting + 4 : greeting + strlen(greeting);
  size_t run = strspn(version, SSH_VERSION_CHARS);
  // Cuts the greeting in place at the last character of the run: "2.0-OpenSSH" has the run "2.0-",
  // the dash is overwritten, and the answer is "SSH-2.0-kavrel_agent". An empty run must be
  // skipped, as the index would be -1.
  if (run > 0) version[run - 1] = '\0';
  kvr_snprintf(answer, len, "SSH-%s-%s\n", version, SSH_SOFTWARE);
  *value = 1;
}

void check_ssh(const char *host, unsigned short port, int timeout, uint64_t *value) {
  *value = 0;
  kvr_sock_t s;
  if (kvr_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout) == FAIL) {
    kavrel_log(LVL_DEBUG, "SSH check error: %s", kvr_tcp_strerror());
    return;
  }
  char *greeting;
  char answer[MAX_STRING_LEN];
  if (kvr_tcp_recv_ext(&s, &greeting, 0, 0) == FAIL) {
    kavrel_log(LVL_DEBUG, "SSH check error: %s", kvr_tcp_strerror());
  } else {
    ssh_answer(greeting, answer, sizeof(answer), value);
    // A send that fails after a valid greeting still leaves the value 1.
    if (kvr_tcp_send_ext(&s, answer, 0, 0) == FAIL)
      kavrel_log(LVL_DEBUG, "SSH check error: %s", kvr_tcp_strerror());
  }
  kvr_tcp_close(&s);
}

void check_telnet(const char *host, unsigned short port, int timeout, uint64_t *value) {
  *value = 0;
  kvr_sock_t s;
  if (kvr_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout) == FAIL) {
    kavrel_log(LVL_DEBUG, "%s error: %s", __func__, kvr_tcp_strerror());
    return;
  }
  int flags = fcntl(s.socket, F_GETFL);
  // Adds the one flag and keeps the others. If the flags cannot be read, the socket keeps its mode
  // and the login test still runs.
  if (flags != -1 && (flags & O_NONBLOCK) == 0) fcntl(s.socket, F_SETFL, flags | O_NONBLOCK);
  if (telnet_test_login(s.socket) == SUCCEED)
    *value = 1;
  else
    kavrel_log(LVL_DEBUG, "Telnet check error: no login prompt");
  kvr_tcp_close(&s);
}

// Return codes of the routines are dropped, so callers can judge the exchange only by *value.
void run_exchange(const service_row *row, const char *host, unsigned short port, uint64_t *value) {
  switch (row->exchange) {
    case exchange_t::ssh:
      check_ssh(host, port, CONFIG_TIMEOUT, value);
      break;
    case exchange_t::ntp:
      check_ntp(host, port, CONFIG_TIMEOUT, value);
      break;
    case exchange_t::telnet:
      check_telnet(host, port, CONFIG_TIMEOUT, value);
      break;
    case exchange_t::expect:
      tcp_expect(host, port, CONFIG_TIMEOUT, nullptr, row->expect, row->sendtoclose, value);
      break;
  }
}

int fail_with(AGENT_RESULT *result, const char *message) {
  // The message is copied to the heap because free_result releases msg with free, which a literal
  // would not survive.
  SET_MSG_RESULT(result, kvr_strdup(nullptr, message));
  return SYSINFO_FAIL;
}

}  // namespace

int check_service(const char *param, const char *default_addr, AGENT_RESULT *result, int perf) {
  // Taken before parsing, so the reported time covers the whole call up to the closed connection.
  double start = kvr_time();
  char service[SERVICE_LEN], host[SERVICE_HOST_LEN], port_text[SERVICE_PORT_LEN];
  if (too_many_params(param, 3) || !param_text(param, 1, service, sizeof(service)) || *service == '\0' ||
      !param_text_optional(param, 2, host, sizeof(host)) || !param_text_optional(param, 3, port_text, sizeof(port_text)))
    return SYSINFO_FAIL;
  unsigned short port = 0;
  // An unusable port is reported before the service name is looked up; an unknown name fails
  // without a message.
  if (*port_text != '\0' && is_ushort(port_text, &port) != SUCCEED) return fail_with(result, "Invalid \"port\" parameter");
  const service_row *row = find_service(service);
  if (row == nullptr) return SYSINFO_FAIL;
  if (*port_text == '\0') {
    // "tcp" alone stops here, while "ssh" alone goes on with port 22.
    if (row->port == 0) return fail_with(result, "Required \"port\" parameter missing");
    port = row->port;
  }
  uint64_t value = 0;
  run_exchange(row, *host != '\0' ? host : default_addr, port, &value);
  if (perf == 0)
    SET_UI64_RESULT(result, value);
  else
    SET_DBL_RESULT(result, value != 0 ? std::max(kvr_time() - start, MIN_PERF) : 0.0);
  return SYSINFO_OK;
}

int CHECK_SERVICE(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return check_service(param, SERVICE_DEFAULT_HOST, result, 0);
}

int CHECK_SERVICE_PERF(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return check_service(param, SERVICE_DEFAULT_HOST, result, 1);
}
