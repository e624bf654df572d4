// The active-check worker: its one-second loop, the check-list request and
// reply, and the table of checks. Each worker owns its record (table, buffer,
// global regular expressions, server); it shares nothing with the other
// processes.
#include "kavrel_agent/active.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "kavrel_agent/active_buffer.h"
#include "kavrel_agent/active_check.h"
#include "kavrel_agent/agent_conf.h"
#include "kavrel_agent/buffer_files.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/comms.h"
#include "kvrjson/json.h"
#include "kvrlog/log.h"
#include "kvrtls/tls.h"

namespace {

constexpr int RETRY_AFTER_FAILURE = 60;
constexpr size_t TAG_LEN = 2048;

int now_seconds() { return static_cast<int>(time(nullptr)); }

void warn_missing_tag(const char *tag) { kavrel_log(LVL_WARN, "Unable to retrieve value of tag \"%s\"", tag); }

// Reads member `name` into `out`; false when it is missing or, unless
// `empty_ok`, empty.
bool read_tag(const kvr_json_parse *jp, const char *name, char *out, bool empty_ok = false) {
  return kvr_json_value_by_name(jp, name, out, TAG_LEN) == SUCCEED && (empty_ok || *out != '\0');
}

// Applies one element of "data"; false when it is not an object.
bool add_listed_check(KVR_ACTIVE_WORKER *w, const char *p) {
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
  add_check(w, key, key_orig, delay, lastlogsize, mtime);
  return true;
}

// Applies one element of "regexp"; false when it is not an object.
bool add_listed_regexp(KVR_ACTIVE_WORKER *w, const char *p) {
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
  add_regexp_ex(&w->regexps, &w->regexps_alloc, &w->regexps_num, name, expression, atoi(type), delimiter[0], atoi(cs));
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
bool apply_list(KVR_ACTIVE_WORKER *w, char *str) {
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
  if (!apply_array(&jp, "data", true, [w](const char *p) { return add_listed_check(w, p); })) return false;
  clean_regexps_ex(w->regexps, &w->regexps_num);
  return apply_array(&jp, "regexp", false, [w](const char *p) { return add_listed_regexp(w, p); });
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
  if (CONFIG_LISTEN_PORT != kvr_integer_default(&CONFIG_LISTEN_PORT))
    kvr_json_adduint64(j, "port", static_cast<uint64_t>(CONFIG_LISTEN_PORT));
}

// One request and its reply; SUCCEED once the reply was received.
int request_list(KVR_ACTIVE_WORKER *w, const kvr_json &j) {
  kvr_sock_t s;
  if (kvr_tls_connect(&s, CONFIG_SOURCE_IP, w->host, w->port, CONFIG_TIMEOUT) != SUCCEED) return FAIL;
  int ret = FAIL;
  kavrel_log(LVL_DEBUG, "sending [%s]", j.buffer);
  if (kvr_tcp_send_ext(&s, j.buffer, KVR_TCP_FRAMED, 0) == SUCCEED) {
    kavrel_log(LVL_DEBUG, "before read");
    char *reply;
    if (kvr_tcp_recv_ext(&s, &reply, KVR_TCP_TO_EOF, 0) != FAIL) {
      kavrel_log(LVL_DEBUG, "got [%s]", reply);
      parse_list_of_checks(w, reply);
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

// Sleeps for the rest of the current second and a little more. The schedule
// counts whole seconds: a loop that slept a full second after its work would
// drift and now and then skip a second, and a log check that may read a
// second's worth of lines per pass would then fall behind for good. The
// margin covers time(), which reads a clock that may lag by a tick.
constexpr long WAKE_MARGIN_NS = 20000000L;

void sleep_to_next_second() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long rest_ns = 1000000000L - now.tv_nsec + WAKE_MARGIN_NS;
  struct timespec rest{rest_ns / 1000000000L, rest_ns % 1000000000L};
  nanosleep(&rest, nullptr);
}

// The checks' own texts; the table's storage stays.
void free_checks(KVR_ACTIVE_WORKER *w) {
  for (int i = 0; i < w->metrics_num; i++) {
    kvr_free(w->metrics[i].key);
    kvr_free(w->metrics[i].key_orig);
    drop_log_state(&w->metrics[i]);
  }
  w->index_by_key_orig.clear();
  w->metrics_num = 0;
}

}  // namespace

KVR_ACTIVE_WORKER::KVR_ACTIVE_WORKER(const char *server_host, unsigned short server_port)
    : host(kvr_strdup(nullptr, server_host)), port(server_port) {}

KVR_ACTIVE_WORKER::~KVR_ACTIVE_WORKER() {
  free_checks(this);
  kvr_free(metrics);
  clean_regexps_ex(regexps, &regexps_num);
  kvr_free(regexps);
  free_active_buffer(&buffer);
  kvr_free(host);
}

void init_active_metrics(KVR_ACTIVE_WORKER *w) {
  kavrel_log(LVL_DEBUG, "In init_active_metrics()");
  free_checks(w);
  kvr_free(w->metrics);
  w->metrics_alloc = 1;
  w->metrics = static_cast<KVR_ACTIVE_METRIC *>(kvr_calloc(nullptr, w->metrics_alloc, sizeof(KVR_ACTIVE_METRIC)));
  init_active_buffer(&w->buffer);
}

void disable_all_metrics(KVR_ACTIVE_WORKER *w) {
  kavrel_log(LVL_DEBUG, "In disable_all_metrics()");
  for (int i = 0; i < w->metrics_num; i++) w->metrics[i].status = CHECK_DISABLED;
}

void add_check(KVR_ACTIVE_WORKER *w, const char *key, const char *key_orig, int refresh, uint64_t lastlogsize,
               int mtime) {
  kavrel_log(LVL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:%llu mtime:%d", "add_check", key, refresh,
             static_cast<unsigned long long>(lastlogsize), mtime);
  if (auto found = w->index_by_key_orig.find(key_orig); found != w->index_by_key_orig.end()) {
    KVR_ACTIVE_METRIC &m = w->metrics[found->second];
    if (strcmp(m.key, key) != 0) {
      m.key = kvr_strdup(m.key, key);
      m.lastlogsize = lastlogsize;
      m.mtime = mtime;
      // Another key may read another file: what was known of the old one
      // must not decide where the new one starts.
      m.identity = log_identity_t{};
      drop_log_state(&m);
    }
    if (m.refresh != refresh) {
      m.refresh = refresh;
      m.nextcheck = 0;
    }
    m.status = CHECK_ENABLED;
  } else {
    int n = w->metrics_num;
    KVR_ACTIVE_METRIC &m = w->metrics[n];
    m = KVR_ACTIVE_METRIC{};
    m.key = kvr_strdup(nullptr, key);
    m.key_orig = kvr_strdup(nullptr, key_orig);
    m.lastlogsize = lastlogsize;
    m.refresh = refresh;
    m.nextcheck = 0;
    m.status = CHECK_ENABLED;
    m.mtime = mtime;
    // A line still in the buffer file was read after the position the
    // server knows: reading goes on after it.
    if (take_spooled_position(&w->buffer, key_orig, &m.lastlogsize, &m.mtime))
      kavrel_log(LVL_DEBUG, "check '%s' goes on from the buffer file's position %llu", key_orig,
                 static_cast<unsigned long long>(m.lastlogsize));
    m.skip_old_data = m.lastlogsize == 0 ? 1 : 0;
    w->index_by_key_orig.emplace(m.key_orig, n);
    w->metrics_num = n + 1;
    if (static_cast<size_t>(n) + 2 > w->metrics_alloc) {
      w->metrics_alloc *= 2;
      w->metrics =
          static_cast<KVR_ACTIVE_METRIC *>(kvr_realloc(w->metrics, sizeof(KVR_ACTIVE_METRIC) * w->metrics_alloc));
    }
    w->metrics[n + 1] = KVR_ACTIVE_METRIC{};
  }
  kavrel_log(LVL_DEBUG, "End of %s()", "add_check");
}

void drop_log_state(KVR_ACTIVE_METRIC *m) {
  delete m->log;
  m->log = nullptr;
}

int get_min_nextcheck(const KVR_ACTIVE_WORKER *w) {
  kavrel_log(LVL_DEBUG, "In get_min_nextcheck()");
  int min = FAIL;
  for (int i = 0; i < w->metrics_num; i++) {
    const KVR_ACTIVE_METRIC &m = w->metrics[i];
    if (m.status == CHECK_ENABLED && (min == FAIL || m.nextcheck < min)) min = m.nextcheck;
  }
  return min;
}

void parse_list_of_checks(KVR_ACTIVE_WORKER *w, char *str) {
  kavrel_log(LVL_DEBUG, "In parse_list_of_checks()");
  disable_all_metrics(w);
  if (!apply_list(w, str)) kavrel_log(LVL_ERR, "Can't parse list of active checks. %s", kvr_json_strerror());
  // A check that left the list holds no file open.
  for (int i = 0; i < w->metrics_num; i++)
    if (w->metrics[i].status != CHECK_ENABLED) drop_log_state(&w->metrics[i]);
}

int refresh_active_checks(KVR_ACTIVE_WORKER *w) {
  kavrel_log(LVL_DEBUG, "refresh_active_checks('%s',%u)", w->host, w->port);
  kvr_json j;
  kvr_json_init(&j, KVR_JSON_STAT_BUF_LEN);
  build_request(&j);
  int ret = request_list(w, j);
  if (ret != w->last_refresh) {
    if (ret != SUCCEED)
      kavrel_log(LVL_WARN, "active check configuration update from [%s:%u] started to fail (%s)", w->host, w->port,
                 kvr_tcp_strerror());
    else
      kavrel_log(LVL_WARN, "active check configuration update from [%s:%u] is working again", w->host, w->port);
    w->last_refresh = ret;
  }
  kvr_json_free(&j);
  return ret;
}

void active_checks_thread(kvr_thread_args_t *args) {
  kavrel_log(LVL_WARN, "agent #%d started [active checks]", args->thread_num);
  const auto *server = static_cast<const KVR_THREAD_ACTIVECHK_ARGS *>(args->args);
  // Lives as long as the process: this function never returns.
  KVR_ACTIVE_WORKER worker(server->host, server->port);
  kvr_free(args);

  init_active_metrics(&worker);
  if (kvr_spool_t *file = keep_buffer_file(worker.host, worker.port);
      file != nullptr && attach_buffer_file(&worker.buffer, file) != SUCCEED)
    kavrel_log(LVL_WARN, "buffer file \"%s\" cannot be read: values are kept in memory only", file->path.c_str());
  int nextsend = 0, nextrefresh = 0, nextcheck = 0;
  for (;;) {
    if (now_seconds() >= nextsend) {
      send_buffer(&worker);
      nextsend = now_seconds() + 1;
    }
    if (now_seconds() >= nextrefresh) {
      kvr_setproctitle("poller [getting list of active checks]");
      int ret = refresh_active_checks(&worker);
      nextrefresh = now_seconds() + (ret == FAIL ? RETRY_AFTER_FAILURE : CONFIG_REFRESH_ACTIVE_CHECKS);
    }
    if (now_seconds() >= nextcheck && buffer_takes_values(worker.buffer)) {
      kvr_setproctitle("poller [processing active checks]");
      process_active_checks(&worker);
      if (buffer_takes_values(worker.buffer)) {
        nextcheck = get_min_nextcheck(&worker);
        if (nextcheck == FAIL) nextcheck = now_seconds() + RETRY_AFTER_FAILURE;
      }
      continue;
    }
    set_title_sleeping();
    sleep_to_next_second();
  }
}
