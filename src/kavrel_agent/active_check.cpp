// The evaluation of the active checks that are due. Each active-check
// process evaluates its own table; nothing here is shared between processes.
#include "kavrel_agent/active_check.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "kavrel_agent/active.h"
#include "kavrel_agent/active_buffer.h"
#include "kavrel_agent/logfiles.h"
#include "kavrel_agent/logrt.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/regexp.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

constexpr char NOTSUPPORTED_VALUE[] = "KVR_NOTSUPPORTED";
constexpr int MAX_LOG_PARAMS = 5;
constexpr int MIN_MAXLINES = 1;
constexpr int MAX_MAXLINES = 1000;

// How a log check's pass ended.
enum class log_outcome { done, not_supported, refused };

// The parameters of a log key.
struct log_params_t {
  char filename[MAX_STRING_LEN];
  char pattern[MAX_STRING_LEN];
  char encoding[32];
  int maxlines_persec;
};

const char *hostname() { return CONFIG_HOSTNAME != nullptr ? CONFIG_HOSTNAME : ""; }

int now_seconds() { return static_cast<int>(time(nullptr)); }

// Copies parameter `num` into buf; false when it is missing or does not fit.
bool read_param(const char *params, int num, char *buf, size_t len) { return get_param(params, num, buf, len) == 0; }

// Reads the parameters of a log key and applies its mode to the check;
// false when the key is not a valid log key.
bool parse_log_key(KVR_ACTIVE_METRIC *m, log_params_t *p) {
  char params[MAX_STRING_LEN];
  if (parse_command(m->key, nullptr, 0, params, sizeof(params)) != KEY_WITH_PARAMS) return false;
  if (num_param(params) > MAX_LOG_PARAMS || !read_param(params, 1, p->filename, sizeof(p->filename))) return false;
  if (!read_param(params, 2, p->pattern, sizeof(p->pattern))) *p->pattern = '\0';
  if (!read_param(params, 3, p->encoding, sizeof(p->encoding))) *p->encoding = '\0';
  kvr_strupper(p->encoding);

  char tmp[16];
  if (!read_param(params, 4, tmp, sizeof(tmp)) || *tmp == '\0') {
    p->maxlines_persec = CONFIG_MAX_LINES_PER_SECOND;
  } else {
    p->maxlines_persec = atoi(tmp);
    if (p->maxlines_persec < MIN_MAXLINES || p->maxlines_persec > MAX_MAXLINES) return false;
  }

  if (!read_param(params, 5, tmp, sizeof(tmp)) || *tmp == '\0' || strcmp(tmp, "all") == 0)
    m->skip_old_data = 0;
  else if (strcmp(tmp, "skip") != 0)
    return false;
  return true;
}

// The position of a log check: what the reader moves, and what is stored
// into the check once a line has been handled.
struct log_position_t {
  uint64_t lastlogsize;
  int mtime;
  log_identity_t identity;
};

int read_line(KVR_ACTIVE_METRIC *m, bool rotated, const log_params_t &p, log_position_t *pos, char **value) {
  if (rotated)
    return process_logrt(p.filename, &pos->lastlogsize, &pos->mtime, value, p.encoding, m->skip_old_data,
                         &pos->identity, m->log);
  return process_log(p.filename, &pos->lastlogsize, value, p.encoding, m->skip_old_data, &pos->identity, m->log);
}

void store_position(KVR_ACTIVE_METRIC *m, const log_position_t &pos) {
  m->lastlogsize = pos.lastlogsize;
  m->mtime = pos.mtime;
  m->identity = pos.identity;
}

// Reads, filters and stores the new lines of one log check, within its
// line limits.
log_outcome process_log_check(KVR_ACTIVE_WORKER *w, KVR_ACTIVE_METRIC *m, bool rotated) {
  log_params_t p;
  if (!parse_log_key(m, &p)) return log_outcome::not_supported;

  if (m->log == nullptr) m->log = new log_state_t;
  log_state_begin_pass(m->log);
  log_position_t pos{m->lastlogsize, m->mtime, m->identity};
  const long max_sent = static_cast<long>(m->refresh) * p.maxlines_persec, max_read = 4 * max_sent;
  long s_count = 0, p_count = 0;
  for (;;) {
    char *value = nullptr;
    int ret = read_line(m, rotated, p, &pos, &value);
    p_count++;
    if (ret != SUCCEED) return log_outcome::not_supported;
    m->skip_old_data = 0;
    if (value == nullptr) {
      store_position(m, pos);
      return log_outcome::done;
    }
    int send_err = SUCCEED;
    if (regexp_match_ex(w->regexps, w->regexps_num, value, p.pattern, KVR_CASE_SENSITIVE) == SUCCEED) {
      send_err = process_value(w, {.host = hostname(),
                                   .key = m->key_orig,
                                   .value = value,
                                   .lastlogsize = &pos.lastlogsize,
                                   .mtime = rotated ? &pos.mtime : nullptr,
                                   .persistent = 1});
      s_count++;
    }
    kvr_free(value);
    // A refused line is read again later: the check keeps the position
    // (and what it knows of the file) from before it.
    if (send_err != SUCCEED) return log_outcome::refused;
    store_position(m, pos);
    if (s_count >= max_sent || p_count >= max_read) return log_outcome::done;
  }
}

// Disables the check and tells the server, with the position it stopped at.
void report_not_supported(KVR_ACTIVE_WORKER *w, KVR_ACTIVE_METRIC *m, bool rotated) {
  m->status = CHECK_DISABLED;
  drop_log_state(m);
  kavrel_log(LVL_WARN, "Active check [%s] is not supported. Disabled.", m->key);
  process_value(w, {.host = hostname(),
                    .key = m->key_orig,
                    .value = NOTSUPPORTED_VALUE,
                    .lastlogsize = &m->lastlogsize,
                    .mtime = rotated ? &m->mtime : nullptr});
}

void process_ordinary_check(KVR_ACTIVE_WORKER *w, KVR_ACTIVE_METRIC *m) {
  AGENT_RESULT result;
  init_result(&result);
  process(m->key, 0, &result);
  auto *value = static_cast<char **>(get_result_value_by_type(&result, RESULT_TEXT));
  if (value == nullptr) value = static_cast<char **>(get_result_value_by_type(&result, RESULT_MSG));
  if (value != nullptr) {
    kavrel_log(LVL_DEBUG, "For key [%s] received value [%s]", m->key, *value);
    process_value(w, {.host = hostname(), .key = m->key_orig, .value = *value});
    if (strcmp(*value, NOTSUPPORTED_VALUE) == 0) {
      m->status = CHECK_DISABLED;
      kavrel_log(LVL_WARN, "Active check [%s] is not supported. Disabled.", m->key);
    }
  }
  free_result(&result);
}

bool starts_with(const char *key, std::string_view prefix) { return std::string_view(key).starts_with(prefix); }

// Evaluates one check; false when a refused log line ends the pass.
bool evaluate(KVR_ACTIVE_WORKER *w, KVR_ACTIVE_METRIC *m) {
  bool rotated = starts_with(m->key, "logrt[");
  if (rotated || starts_with(m->key, "log[")) {
    log_outcome outcome = process_log_check(w, m, rotated);
    if (outcome == log_outcome::refused) return false;
    if (outcome == log_outcome::not_supported) report_not_supported(w, m, rotated);
  } else if (starts_with(m->key, "eventlog[")) {
    report_not_supported(w, m, false);
  } else {
    process_ordinary_check(w, m);
  }
  m->nextcheck = now_seconds() + m->refresh;
  return true;
}

}  // namespace

void process_active_checks(KVR_ACTIVE_WORKER *w) {
  kavrel_log(LVL_DEBUG, "In %s('%s',%hu)", "process_active_checks", w->host, w->port);
  int now = now_seconds();
  for (KVR_ACTIVE_METRIC *m = w->metrics; m->key != nullptr; m++) {
    if (m->nextcheck > now || m->status != CHECK_ENABLED) continue;
    if (!evaluate(w, m)) break;
  }
  kavrel_log(LVL_DEBUG, "End of %s()", "process_active_checks");
}
