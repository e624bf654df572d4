// The active-check workers, one per ServerActive entry: the main loop and its
// schedule, the check-list request and the table of checks. Each worker owns
// its state (KVR_ACTIVE_WORKER): the table, the value buffer, the global
// regular expressions and its server; nothing is shared with the other
// processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "kavrel_agent/active_buffer.h"
#include "kavrel_agent/logfiles.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/regexp.h"
#include "kvrsys/threads.h"

inline constexpr int CHECK_ENABLED = 0;
inline constexpr int CHECK_DISABLED = 3;

// One active check. `identity` is what the process remembers of the file a
// log check reads; it lives only in memory and starts empty. `log` is the
// log check's reading state (the file it holds open, its listing and
// pattern), created at its first read and owned by the check.
struct KVR_ACTIVE_METRIC {
  char *key;
  char *key_orig;
  uint64_t lastlogsize;
  int refresh;
  int nextcheck;
  int status;
  int mtime;
  unsigned char skip_old_data;
  log_identity_t identity;
  log_state_t *log;
};

// Everything one active-check worker keeps between passes. The record owns
// every block it points at; it is freed with the record.
struct KVR_ACTIVE_WORKER {
  // The server that lists the checks and receives the values.
  KVR_ACTIVE_WORKER(const char *host, unsigned short port);
  KVR_ACTIVE_WORKER(const KVR_ACTIVE_WORKER &) = delete;
  KVR_ACTIVE_WORKER &operator=(const KVR_ACTIVE_WORKER &) = delete;
  ~KVR_ACTIVE_WORKER();

  char *host = nullptr;
  unsigned short port = 0;

  // The table, ended by an element whose key is null. It grows by doubling
  // (`metrics_alloc` elements, terminator included): growing it by one
  // element per check would copy it once per check wherever realloc cannot
  // extend the block in place.
  KVR_ACTIVE_METRIC *metrics = nullptr;
  int metrics_num = 0;
  size_t metrics_alloc = 0;
  // Position of each check by key_orig, in step with the table, so that a
  // list of many thousand checks is applied without a search of the table
  // per element. The views point at the checks' own key_orig texts, which
  // never change or move while the check lives.
  std::unordered_map<std::string_view, int> index_by_key_orig;

  // The global regular expressions, replaced by every check list whose
  // "data" was read.
  KVR_REGEXP *regexps = nullptr;
  int regexps_alloc = 0;
  int regexps_num = 0;

  KVR_ACTIVE_BUFFER buffer{};
  // The result of the last check-list request, so that only a change from
  // working to failing and back is logged.
  int last_refresh = SUCCEED;
};

// Entry of an active-check worker; args->args is its KVR_THREAD_ACTIVECHK_ARGS.
// Never returns.
[[noreturn]] void active_checks_thread(kvr_thread_args_t *args);

// Empties the table (dropping every check) and creates the value buffer when
// it has no storage yet.
void init_active_metrics(KVR_ACTIVE_WORKER *w);
// Asks the worker's server for the check list and applies the reply. SUCCEED
// once a reply was received, whatever it holds; FAIL when connect, send or
// receive failed. Logs the edge-triggered "started to fail"/"is working again".
int refresh_active_checks(KVR_ACTIVE_WORKER *w);
// Applies one check-list reply to the table and the global regular
// expressions. `str` is modified in place.
void parse_list_of_checks(KVR_ACTIVE_WORKER *w, char *str);
void disable_all_metrics(KVR_ACTIVE_WORKER *w);
// Adds a check, or updates and enables the one with the same key_orig.
void add_check(KVR_ACTIVE_WORKER *w, const char *key, const char *key_orig, int refresh, uint64_t lastlogsize,
               int mtime);
// Frees the check's log reading state, closing its file: for a check that
// is disabled or reads another file now.
void drop_log_state(KVR_ACTIVE_METRIC *m);
// The earliest nextcheck of the enabled checks, or FAIL when none is enabled.
int get_min_nextcheck(const KVR_ACTIVE_WORKER *w);
