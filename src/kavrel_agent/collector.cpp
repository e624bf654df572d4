// The collector worker. Until it samples the CPU counters it only occupies
// worker slot 0, so that its death stops the agent like any other worker's;
// it writes nothing to the shared data yet.
#include "kavrel_agent/collector.h"

#include <unistd.h>

#include "kvrcommon/mem.h"
#include "kvrlog/log.h"

void collector_thread(kvr_thread_args_t *args) {
  kavrel_log(LVL_WARN, "agent #%d started [collector]", args->thread_num);
  kvr_free(args);
  for (;;) sleep(1);
}
