// The collector's shared segment (see stats.h): created, attached and laid
// out by the main process before any fork, inherited by every worker, and
// marked for removal by the main process at exit.
#include "kvrcpustat/stats.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrnix/ipc.h"

KVR_COLLECTOR_DATA *collector = nullptr;
int shm_id = -1;
KVR_MUTEX diskstats_lock = KVR_MUTEX_NULL;

namespace {

constexpr int kCollectorProjectId = 'l';

long configured_cpus() {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  if (n == -1) {
    kavrel_log(LVL_WARN, "cannot determine number of CPUs, assuming 1");
    return 1;
  }
  return n;
}

// A start-up that failed after the segment was made: a System V segment
// outlives its processes until it is marked for removal, so it is marked
// here, and the mutexes made so far are given back.
int abandon_segment() {
  shmctl(shm_id, IPC_RMID, nullptr);
  shm_id = -1;
  kvr_mutex_destroy(&diskstats_lock);
  kvr_mutex_destroy(&cpustats_lock);
  return FAIL;
}

}  // namespace

int init_collector_data() {
  kavrel_log(LVL_DEBUG, "In %s()", __func__);
  long cpus = configured_cpus();
  key_t key = kvr_ftok(CONFIG_FILE, kCollectorProjectId);
  if (key == -1) {
    kavrel_log(LVL_CRIT, "cannot create IPC key for collector");
    return FAIL;
  }
  size_t size = sizeof(KVR_COLLECTOR_DATA) + static_cast<size_t>(cpus + 1) * sizeof(KVR_SINGLE_CPU_STAT_DATA);
  shm_id = kvr_shmget(key, size);
  if (shm_id == -1) {
    kavrel_log(LVL_CRIT, "cannot allocate shared memory for collector");
    return FAIL;
  }
  void *addr = shmat(shm_id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    kavrel_log(LVL_CRIT, "cannot attach shared memory for collector: %s", kvr_strerror(errno));
    return abandon_segment();
  }
  collector = static_cast<KVR_COLLECTOR_DATA *>(addr);
  collector->diskstat_shmid = -1;
  collector->cpus.cpu = reinterpret_cast<KVR_SINGLE_CPU_STAT_DATA *>(collector + 1);
  collector->cpus.count = static_cast<int32_t>(cpus);
  if (kvr_mutex_create_ext(&diskstats_lock, KVR_MUTEX_DISKSTATS, 1) == FAIL) {
    kvr_error("cannot create mutex for disk statistics collector");
    return abandon_segment();
  }
  // The readers in the listeners and active-check processes are forked from
  // this process, not from the collector: they take the CPU statistics mutex
  // through the handle recorded here.
  if (kvr_mutex_create_ext(&cpustats_lock, KVR_MUTEX_CPUSTATS, 1) == FAIL) {
    kvr_error("unable to create mutex for cpu collector");
    return abandon_segment();
  }
  kavrel_log(LVL_DEBUG, "End of %s()", __func__);
  return SUCCEED;
}

void free_collector_data() {
  if (collector == nullptr) return;
  if (shmctl(shm_id, IPC_RMID, nullptr) == -1)
    kavrel_log(LVL_WARN, "cannot remove shared memory for collector: %s", kvr_strerror(errno));
  kvr_mutex_destroy(&cpustats_lock);
  kvr_mutex_destroy(&diskstats_lock);
  collector = nullptr;
}
