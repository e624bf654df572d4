// The active-check worker: its one-second loop, the check-list request and
// reply, and the table of checks. Each worker owns its table, buffer and
// global regular expressions; it shares nothing with the other processes.
#include "kavrel_agent/active.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

#include "kavrel_agent/active_buffer.h"
#include "kavrel_agent/active_check.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/comms.h"
#include "kvrjson/json.h"
#include "kvrlog/log.h"

KVR_ACTIVE_METRIC *active_metrics = nullptr;
KVR_REGEXP *regexps = nullptr;
int regexps_alloc = 0;
int regexps_num = 0;

namespace {

constexpr int DEFAULT_LISTEN_PORT = 10050;
constexpr int RETRY_AFTER_FAILURE = 60;
constexpr size_t TAG_LEN = 2048;

// Position of each check by key_orig, beside the table and in step with it,
// so that a list of many thousand checks is applied without a search of the
// table per element. The views point at the checks' own key_orig texts,
// which never change or move while the process lives.
std::unordered_map<std::string_view, int> index_by_key_orig;
int metrics_num = 0;
// Elements allocated for the table, terminator included. The table grows by
// doubling: growing it by one element per check would copy it once per
// check wherever realloc cannot extend the block in place.
size_t metrics_alloc = 0;

int last_ret = SUCCEED;

int now_seconds() { return static_cast<int>(time(nullptr)); }

void warn_missing_tag(const char *tag) { kavrel_log(LVL_WARN, "Unable to retrieve value of tag \"%s\"", tag); }

// Reads member `name` into `out`; false when it is missing or, unless
// `empty_ok`, empty.
bool read_tag(const kvr_json_parse *jp, const char *name, char *out, bool empty_ok = false) {
  return kvr_json_value_by_name(jp, name, out, TAG_LEN) == SUCCEED && (empty_ok || *out != '\0');
}

// Applies one element of "data"; false when it is not an object.
bool add_listed_check(const char *p) {
  kvr_json_parse obj;
  if (*p != '{' || kvr_json_brackets_open(p, &obj) != SUCCEED) return false;
  char key[TAG_LEN], key_orig[TAG_LEN], tmp[TAG_LEN];
  if (!read_tag(&obj, "key", key)) {
    warn_missing_tag("key");
    return true;
  }
  if (!read_tag(&obj, "key_orig", key_orig)) kvr_strlcpy(key_orig, key, sizeof(key_orig));
  if (!read_tag(&obj, "delay", tmp)) {
    warn_missing_tag("delay");
    return true;
  }
  int delay = atoi(tmp);
  uint64_t lastlogsize;
  if (!read_tag(&obj, "lastlogsize", tmp) || is_uint64_n(tmp, 21, &lastlogsize) != SUCCEED) {
    warn_missing_tag("lastlogsize");
    return true;
  }
  int mtime = 0;
  if (read_tag(&obj, "mtime", tmp))
    mtime = atoi(tmp);
  else
    warn_missing_tag("mtime");
  add_check(key, key_orig, delay, lastlogsize, mtime);
  return true;
}

// Applies one element of "regexp"; false when it is not an object.
bool add_listed_regexp(const char *p) {
  kvr_json_parse obj;
  if (*p != '{' || kvr_json_brackets_open(p, &obj) != SUCCEED) return false;
  char name[TAG_LEN], expression[TAG_LEN], type[TAG_LEN], delimiter[TAG_LEN], cs[TAG_LEN];
  const char *missing = nullptr;
  if (!read_tag(&obj, "name", name, true))
    missing = "name";
  else if (!read_tag(&obj, "expression", expression))
    missing = "expression";
  else if (!read_tag(&obj, "expression_type", type))
    missing = "expression_type";
  else if (!read_tag(&obj, "exp_delimiter", delimiter, true))
    missing = "exp_delimiter";
  else if (!read_tag(&obj, "case_sensitive", cs))
    missing = "case_sensitive";
  if (missing != nullptr) {
    warn_missing_tag(missing);
    return true;
  }
  add_regexp_ex(&regexps, &regexps_alloc, &regexps_num, name, expression, atoi(type), delimiter[0], atoi(cs));
  return true;
}

// Walks the elements of the array `name`; false at the first element that
// `apply` refuses, or when the member is missing or not an array and
// `required`. An optional member that is not an array counts as absent.
template <typename Apply>
bool apply_array(const kvr_json_parse *jp, const char *name, bool required, Apply apply) {
  kvr_json_parse array;
  const char *at = kvr_json_pair_by_name(jp, name);
  if (at == nullptr || (*at != '[' && !required)) return !required;
  if (*at != '[') {
    kvr_set_json_strerror("Can't open JSON array \"%.64s\"", at);
    return false;
  }
  if (kvr_json_brackets_open(at, &array) != SUCCEED) return false;
  for (const char *p = nullptr; (p = kvr_json_next(&array, p)) != nullptr;) {
    if (!apply(p)) {
      kvr_set_json_strerror("Invalid JSON object \"%.64s\"", p);
      return false;
    }
  }
  return true;
}

// The body of parse_list_of_checks; false on a JSON failure, whose text
// kvr_json_strerror then holds.
bool apply_list(char *str) {
  kvr_json_parse jp;
  char value[TAG_LEN];
  if (kvr_json_open(str, &jp) != SUCCEED || kvr_json_value_by_name(&jp, "response", value, sizeof(value)) != SUCCEED)
    return false;
  if (strcmp(value, "success") != 0) {
    if (kvr_json_value_by_name(&jp, "info", value, sizeof(value)) == SUCCEED)
      kavrel_log(LVL_WARN, "No active checks on server: %s", value);
    else
      kavrel_log(LVL_WARN, "No active checks on server");
    return true;
  }
  if (!apply_array(&jp, "data", true, add_listed_check)) return false;
  clean_regexps_ex(regexps, &regexps_num);
  return apply_array(&jp, "regexp", false, add_listed_regexp);
}

// The check-list request: "ip" is the first address of ListenIP, "port"
// only when it is not the default.
void build_request(kvr_json *j) {
  kvr_json_addstring(j, "request", "active checks", KVR_JSON_TYPE_STRING);
  kvr_json_addstring(j, "host", CONFIG_HOSTNAME != nullptr ? CONFIG_HOSTNAME : "", KVR_JSON_TYPE_STRING);
  if (CONFIG_LISTEN_IP != nullptr) {
    std::string_view ip = CONFIG_LISTEN_IP;
    std::string first(ip.substr(0, ip.find(',')));
    kvr_json_addstring(j, "ip", first.c_str(), KVR_JSON_TYPE_STRING);
  }
  if (CONFIG_LISTEN_PORT != DEFAULT_LISTEN_PORT)
    kvr_json_adduint64(j, "port", static_cast<uint64_t>(CONFIG_LISTEN_PORT));
}

// One request and its reply; SUCCEED once the reply was received.
int request_list(const char *host, unsigned short port, const kvr_json &j) {
  kvr_sock_t s;
  if (kvr_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, CONFIG_TIMEOUT) != SUCCEED) return FAIL;
  int ret = FAIL;
  kavrel_log(LVL_DEBUG, "sending [%s]", j.buffer);
  if (kvr_tcp_send_ext(&s, j.buffer, KVR_TCP_FRAMED, 0) == SUCCEED) {
    kavrel_log(LVL_DEBUG, "before read");
    char *reply;
    if (kvr_tcp_recv_ext(&s, &reply, KVR_TCP_TO_EOF, 0) != FAIL) {
      kavrel_log(LVL_DEBUG, "got [%s]", reply);
      parse_list_of_checks(reply);
      ret = SUCCEED;
    }
  }
  kvr_tcp_close(&s);
  return ret;
}

void set_title_sleeping() {
  kavrel_log(LVL_DEBUG, "Sleeping for %d second(s)", 1);
  kvr_setproctitle("poller [sleeping for %d second(s)]", 1);
}

bool buffer_below_half() { return buffer.count < CONFIG_BUFFER_SIZE / 2; }

}  // namespace

void init_active_metrics() {
  kavrel_log(LVL_DEBUG, "In init_active_metrics()");
  for (int i = 0; i < metrics_num; i++) {
    kvr_free(active_metrics[i].key);
    kvr_free(active_metrics[i].key_orig);
  }
  index_by_key_orig.clear();
  metrics_num = 0;
  kvr_free(active_metrics);
  metrics_alloc = 1;
  active_metrics = static_cast<KVR_ACTIVE_METRIC *>(kvr_calloc(nullptr, metrics_alloc, sizeof(KVR_ACTIVE_METRIC)));
  init_active_buffer();
}

void disable_all_metrics() {
  kavrel_log(LVL_DEBUG, "In disable_all_metrics()");
  for (int i = 0; i < metrics_num; i++) active_metrics[i].status = CHECK_DISABLED;
}

void add_check(const char *key, const char *key_orig, int refresh, uint64_t lastlogsize, int mtime) {
  kavrel_log(LVL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:%llu mtime:%d", "add_check", key, refresh,
             static_cast<unsigned long long>(lastlogsize), mtime);
  if (auto found = index_by_key_orig.find(key_orig); found != index_by_key_orig.end()) {
    KVR_ACTIVE_METRIC &m = active_metrics[found->second];
    if (strcmp(m.key, key) != 0) {
      m.key = kvr_strdup(m.key, key);
      m.lastlogsize = lastlogsize;
      m.mtime = mtime;
      // Another key may read another file: what was known of the old one
      // must not decide where the new one starts.
      m.identity = log_identity_t{};
    }
    if (m.refresh != refresh) {
      m.refresh = refresh;
      m.nextcheck = 0;
    }
    m.status = CHECK_ENABLED;
  } else {
    int n = metrics_num;
    KVR_ACTIVE_METRIC &m = active_metrics[n];
    m = KVR_ACTIVE_METRIC{};
    m.key = kvr_strdup(nullptr, key);
    m.key_orig = kvr_strdup(nullptr, key_orig);
    m.lastlogsize = lastlogsize;
    m.refresh = refresh;
    m.nextcheck = 0;
    m.status = CHECK_ENABLED;
    m.mtime = mtime;
    m.skip_old_data = lastlogsize == 0 ? 1 : 0;
    index_by_key_orig.emplace(m.key_orig, n);
    metrics_num = n + 1;
    if (static_cast<size_t>(n) + 2 > metrics_alloc) {
      metrics_alloc *= 2;
      active_metrics =
          static_cast<KVR_ACTIVE_METRIC *>(kvr_realloc(active_metrics, sizeof(KVR_ACTIVE_METRIC) * metrics_alloc));
    }
    active_metrics[n + 1] = KVR_ACTIVE_METRIC{};
  }
  kavrel_log(LVL_DEBUG, "End of %s()", "add_check");
}

int get_min_nextcheck() {
  kavrel_log(LVL_DEBUG, "In get_min_nextcheck()");
  int min = FAIL;
  for (int i = 0; i < metrics_num; i++) {
    const KVR_ACTIVE_METRIC &m = active_metrics[i];
    if (m.status == CHECK_ENABLED && (min == FAIL || m.nextcheck < min)) min = m.nextcheck;
  }
  return min;
}

void parse_list_of_checks(char *str) {
  kavrel_log(LVL_DEBUG, "In parse_list_of_checks()");
  disable_all_metrics();
  if (!apply_list(str)) kavrel_log(LVL_ERR, "Can't parse list of active checks. %s", kvr_json_strerror());
}

int refresh_active_checks(const char *host, unsigned short port) {
  kavrel_log(LVL_DEBUG, "refresh_active_checks('%s',%u)", host, port);
  kvr_json j;
  kvr_json_init(&j, KVR_JSON_STAT_BUF_LEN);
  build_request(&j);
  int ret = request_list(host, port, j);
  if (ret != last_ret) {
    if (ret != SUCCEED)
      kavrel_log(LVL_WARN, "active check configuration update from [%s:%u] started to fail (%s)", host, port,
                 kvr_tcp_strerror());
    else
      kavrel_log(LVL_WARN, "active check configuration update from [%s:%u] is working again", host, port);
    last_ret = ret;
  }
  kvr_json_free(&j);
  return ret;
}

void active_checks_thread(kvr_thread_args_t *args) {
  kavrel_log(LVL_WARN, "agent #%d started [active checks]", args->thread_num);
  const auto *server = static_cast<const KVR_THREAD_ACTIVECHK_ARGS *>(args->args);
  char *host = kvr_strdup(nullptr, server->host);
  unsigned short port = server->port;
  kvr_free(args);

  init_active_metrics();
  int nextsend = 0, nextrefresh = 0, nextcheck = 0;
  for (;;) {
    if (now_seconds() >= nextsend) {
      send_buffer(host, port);
      nextsend = now_seconds() + 1;
    }
    if (now_seconds() >= nextrefresh) {
      kvr_setproctitle("poller [getting list of active checks]");
      int ret = refresh_active_checks(host, port);
      nextrefresh = now_seconds() + (ret == FAIL ? RETRY_AFTER_FAILURE : CONFIG_REFRESH_ACTIVE_CHECKS);
    }
    if (now_seconds() >= nextcheck && buffer_below_half()) {
      kvr_setproctitle("poller [processing active checks]");
      process_active_checks(host, port);
      if (buffer_below_half()) {
        nextcheck = get_min_nextcheck();
        if (nextcheck == FAIL) nextcheck = now_seconds() + RETRY_AFTER_FAILURE;
      }
      continue;
    }
    set_title_sleeping();
    sleep(1);
  }
}
