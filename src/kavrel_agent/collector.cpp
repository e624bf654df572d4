// The collector worker (worker 0): samples every processor's CPU counters
// once a second into the shared rings of stats.h, which the listeners and
// active-check processes read under the CPU statistics mutex. It is the only
// writer of the shared segment; the main process created it before the fork.
#include "kavrel_agent/collector.h"

#include <cstdlib>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcpustat/cpustat.h"
#include "kvrcpustat/stats.h"
#include "kvrlog/log.h"

namespace {

constexpr unsigned kSampleIntervalSeconds = 1;
// Exit status of a collector whose set-up failed.
constexpr int kCollectorFailedStatus = 1;

// One pass of the loop. The disk step has nothing to do on this platform: no
// disk is ever registered, so diskstat_shmid stays -1.
void collect_once() {
  kvr_setproctitle("collector [processing data]");
  if (collector != nullptr) collect_cpustat(&collector->cpus);
}

}  // namespace

void collector_thread(kvr_thread_args_t *args) {
  kavrel_log(LVL_WARN, "agent #%d started [collector]", args->thread_num);
  kvr_free(args);
  // The collector cannot sample without its mutex and kernel statistics;
  // its end stops the agent, which reports the child's death.
  if (init_cpu_collector(&collector->cpus) != SUCCEED) exit(kCollectorFailedStatus);
  for (;;) {
    collect_once();
    kvr_setproctitle("collector [sleeping for %u seconds]", kSampleIntervalSeconds);
    // The interval is one second plus the pass; the averages count samples.
    sleep(kSampleIntervalSeconds);
  }
}
