// The active-check workers, one per ServerActive entry: the main loop and its
// schedule, the check-list request and the table of checks. Each worker owns
// its table, its value buffer and its global regular expressions; nothing is
// shared with the other processes.
#pragma once

#include <cstdint>

#include "kavrel_agent/logfiles.h"
#include "kvrcommon/regexp.h"
#include "kvrsys/threads.h"

inline constexpr int CHECK_ENABLED = 0;
inline constexpr int CHECK_DISABLED = 3;

// One active check. `identity` is what the process remembers of the file a
// log check reads; it lives only in memory and starts empty.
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
};

// The process's table, ended by an element whose key is null, and its global
// regular expressions, replaced by every check list whose "data" was read.
extern KVR_ACTIVE_METRIC *active_metrics;
extern KVR_REGEXP *regexps;
extern int regexps_alloc;
extern int regexps_num;

// Entry of an active-check worker; args->args is its KVR_THREAD_ACTIVECHK_ARGS.
// Never returns.
[[noreturn]] void active_checks_thread(kvr_thread_args_t *args);

// Creates the table with only its terminator (dropping any earlier table)
// and the value buffer when it has no storage yet.
void init_active_metrics();
// Asks host:port for the check list and applies the reply. SUCCEED once a
// reply was received, whatever it holds; FAIL when connect, send or receive
// failed. Logs the edge-triggered "started to fail"/"is working again".
int refresh_active_checks(const char *host, unsigned short port);
// Applies one check-list reply to the table and the global regular
// expressions. `str` is modified in place.
void parse_list_of_checks(char *str);
void disable_all_metrics();
// Adds a check, or updates and enables the one with the same key_orig.
void add_check(const char *key, const char *key_orig, int refresh, uint64_t lastlogsize, int mtime);
// The earliest nextcheck of the enabled checks, or FAIL when none is enabled.
int get_min_nextcheck();
