// The collector worker. Until CPU sampling exists it owns no shared data: it
// only occupies worker slot 0, so that its death stops the agent like any
// other worker's.
#include "kavrel_agent/collector.h"

#include <unistd.h>

#include "kvrcommon/mem.h"
#include "kvrlog/log.h"

void init_collector_data() {}

void free_collector_data() {}

void collector_thread(kvr_thread_args_t *args) {
  kavrel_log(LVL_WARN, "agent #%d started [collector]", args->thread_num);
  kvr_free(args);
  for (;;) sleep(1);
}
