// DNS items: one query through the stub resolver of the C library, answered
// either as "did it produce an answer" or as the answer records in text. The
// resolver state is the calling process's own; the query borrows the
// process's alarm clock and SIGALRM handler while it runs.
#include "kvrsysinfo/common/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/clock.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcomms/address.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/dns_answer.h"
#include "kvrsysinfo/params.h"

namespace {

constexpr size_t kQuerySize = 1024;
constexpr int kMaxParams = 5;
constexpr const char *kDefaultRetrans = "1";  // seconds
constexpr const char *kDefaultRetry = "2";
constexpr int kDnsPort = 53;

struct DnsParams {
  char ip[MAX_STRING_LEN];
  char zone[MAX_STRING_LEN];
  int type;
  int retrans;
  int retry;
};

bool read_params(const char *param, DnsParams *p) {
  if (too_many_params(param, kMaxParams)) return false;
  char buf[MAX_STRING_LEN];
  param_text(param, 1, p->ip, sizeof(p->ip));
  param_text_or(param, 2, p->zone, sizeof(p->zone), KVR_DNS_DEFAULT_ZONE);
  param_text_or(param, 3, buf, sizeof(buf), "SOA");
  p->type = dns_type_by_name(buf);
  param_text_or(param, 4, buf, sizeof(buf), kDefaultRetrans);
  p->retrans = atoi(buf);
  param_text_or(param, 5, buf, sizeof(buf), kDefaultRetry);
  p->retry = atoi(buf);
  return p->type != -1;
}

// The resolver retries its read on a TCP connection after an interruption,
// so the alarm alone cannot end a query to a server that accepts and stays
// silent: the handler shuts that connection down (shutdown is safe in a
// signal handler), and the resolver then gives up on it.
struct __res_state *volatile query_state = nullptr;

void on_query_deadline(int) {
  int saved_errno = errno;
  struct __res_state *state = query_state;
  if (state != nullptr && state->_vcsock >= 0) shutdown(state->_vcsock, SHUT_RDWR);
  errno = saved_errno;
}

// Arms the alarm for the whole query with the handler above and restores the
// previous handler on leaving.
class QueryDeadline {
 public:
  explicit QueryDeadline(int seconds) {
    query_state = &_res;
    struct sigaction sa {};
    sa.sa_handler = on_query_deadline;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &previous_);
    alarm(static_cast<unsigned>(std::max(seconds, 1)));
  }
  ~QueryDeadline() {
    alarm(0);
    sigaction(SIGALRM, &previous_, nullptr);
    query_state = nullptr;
  }
  QueryDeadline(const QueryDeadline &) = delete;
  QueryDeadline &operator=(const QueryDeadline &) = delete;

 private:
  struct sigaction previous_ {};
};

// Sends the query up to `retry` times with `retrans` seconds per server and
// attempt, as the resolver would, but within Timeout: an attempt is made
// while any time is left, and gets at most the time left, shared by the
// servers it asks. The resolver counts whole seconds, so the time left is
// rounded up: a last attempt that starts with 0.99 s left gets one second.
// Returns what res_send returned last (the answer's full length, or -1).
int send_within_timeout(const unsigned char *query, int query_len, unsigned char *answer, int retrans,
                        int retry) {
  // Taken first, so that the alarm's end of a TCP attempt finds no time left.
  const double start = kvr_time();
  QueryDeadline deadline(CONFIG_TIMEOUT);
  const int servers = std::max(_res.nscount, 1);
  int len = -1;
  for (int attempt = 0; attempt < retry && len == -1; attempt++) {
    double time_left = CONFIG_TIMEOUT - (kvr_time() - start);
    if (time_left <= 0) break;
    int left = static_cast<int>(std::ceil(time_left));
    _res.nscount = std::min(servers, left);
    // The resolver takes an interval below one second as one second.
    _res.retrans = std::clamp(retrans, 1, left / _res.nscount);
    _res.retry = 1;
    len = res_send(query, query_len, answer, static_cast<int>(DNS_ANSWER_SIZE));
  }
  // The next res_init frees the IPv6 server addresses below the count.
  _res.nscount = servers;
  return len;
}

// Frees the IPv6 server addresses the resolver allocated for the first
// `count` servers (the resolver frees only those below its server count,
// which the query changes).
void drop_ip6_servers(int count) {
  for (int i = 0; i < count && i < MAXNS; i++) {
    free(_res._u._ext.nsaddrs[i]);
    _res._u._ext.nsaddrs[i] = nullptr;
  }
}

// Makes `ip` (IPv4 as inet_aton reads it, or IPv6) the only server of the
// resolver. An IPv6 server lives in the resolver's extended list, marked by
// an empty family in the IPv4 one, as res_init stores those of resolv.conf.
bool use_server(const char *ip) {
  struct in_addr addr;
  struct sockaddr_storage addr6;
  socklen_t len;
  bool ip4 = inet_aton(ip, &addr) != 0;
  if (!ip4 && kvr_bind_sockaddr(ip, AF_INET6, kDnsPort, &addr6, &len) != SUCCEED)
    return false;
  drop_ip6_servers(_res.nscount);
  _res._u._ext.nscount = 0;
  _res.nscount = 1;
  if (ip4) {
    _res.nsaddr_list[0].sin_family = AF_INET;
    _res.nsaddr_list[0].sin_addr = addr;
    _res.nsaddr_list[0].sin_port = htons(kDnsPort);
    return true;
  }
  auto *copy = static_cast<struct sockaddr_in6 *>(malloc(sizeof(struct sockaddr_in6)));
  if (copy == nullptr) return false;
  memcpy(copy, &addr6, sizeof(*copy));
  _res.nsaddr_list[0].sin_family = 0;
  _res._u._ext.nsaddrs[0] = copy;
  return true;
}

int dns_query(const char *param, AGENT_RESULT *result, bool short_answer) {
  DnsParams p;
  if (!read_params(param, &p) || res_init() == -1) return SYSINFO_FAIL;
  unsigned char query[kQuerySize];
  int query_len = res_mkquery(QUERY, p.zone, C_IN, p.type, nullptr, 0, nullptr, query, sizeof(query));
  if (query_len == -1 || (*p.ip != '\0' && !use_server(p.ip))) return SYSINFO_FAIL;

  unsigned char answer[DNS_ANSWER_SIZE];
  int len = send_within_timeout(query, query_len, answer, p.retrans, p.retry);
  kavrel_log(LVL_DEBUG, "DNS query for [%s] type %d: answer length %d", p.zone, p.type, len);
  // The resolver itself drops answers shorter than a header.
  bool answered = len >= HFIXEDSZ && (answer[3] & 0x0F) == NOERROR && (answer[6] != 0 || answer[7] != 0);
  if (short_answer) {
    SET_UI64_RESULT(result, answered ? 1 : 0);
    return SYSINFO_OK;
  }
  if (!answered) return SYSINFO_FAIL;
  // A TCP answer longer than the buffer is reported with its full length
  // while only the buffer's worth is stored; a longer datagram is cut to the
  // buffer without a word. Either may end inside a record.
  size_t stored = std::min(static_cast<size_t>(len), DNS_ANSWER_SIZE);
  char text[MAX_STRING_LEN];
  if (dns_answer_text(answer, stored, stored == DNS_ANSWER_SIZE, text, sizeof(text)) != SUCCEED)
    return SYSINFO_FAIL;
  SET_TEXT_RESULT(result, kvr_strdup(nullptr, text));
  return SYSINFO_OK;
}

}  // namespace

int NET_DNS(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return dns_query(param, result, true);
}

int NET_DNS_RECORD(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return dns_query(param, result, false);
}
