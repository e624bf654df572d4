// The active-check worker. Until the active protocol exists it stays idle in
// its worker slot; it shares nothing with the other processes.
#include "kavrel_agent/active.h"

#include <unistd.h>

#include "kvrcommon/mem.h"
#include "kvrlog/log.h"

void active_checks_thread(kvr_thread_args_t *args) {
  kavrel_log(LVL_WARN, "agent #%d started [active checks]", args->thread_num);
  kvr_free(args);
  for (;;) pause();
}
