// CPU statistics: the per-processor sample rings in the collector's shared
// segment, the collector's sampling pass that fills them once a second, and
// the reader that every worker uses to answer CPU utilisation. The rings are
// written only by the collector process and read by every worker under the
// CPU statistics mutex (number 8 of the agent's semaphore set).
#pragma once

#include <cstdint>

#include "kvrmutex/mutexs.h"

// 900 samples of history plus the newest.
inline constexpr int CPU_RING_SIZE = 901;
// Counter slots per sample: 0 user, 1 system, 3 idle, 5 iowait; the others
// are always 0.
inline constexpr int CPU_COUNTER_SLOTS = 8;

inline constexpr uint8_t CPU_SAMPLE_DATA = 0;
inline constexpr uint8_t CPU_SAMPLE_NODATA = 1;

// One processor's (or, as record 0, the whole system's) sample history.
struct KVR_SINGLE_CPU_STAT_DATA {
  uint64_t h_counter[CPU_COUNTER_SLOTS][CPU_RING_SIZE];
  uint8_t h_status[CPU_RING_SIZE];
  int32_t h_first;  // position of the oldest sample
  int32_t h_count;  // samples held, 0 to CPU_RING_SIZE
  int32_t cpu_num;  // 0: whole system; kernel instance + 1; -1: unused
};

// Record 0 is the whole system, records 1 to count the processors.
struct KVR_CPUS_STAT_DATA {
  KVR_SINGLE_CPU_STAT_DATA *cpu;
  int32_t count;
};

// Handle of the CPU statistics mutex in this process: set by the main
// process before the workers are forked and by the collector at its start;
// the null handle in the foreground run modes.
extern KVR_MUTEX cpustats_lock;

// Collector process only. Sets up the records and the kernel statistics
// mapping; returns SUCCEED, or FAIL after a message.
int init_cpu_collector(KVR_CPUS_STAT_DATA *pcpus);
// Destroys the mutex handle, closes the kernel statistics handle and frees
// the mapping.
void free_cpu_collector(KVR_CPUS_STAT_DATA *pcpus);
// One sampling pass: appends one sample to every record.
void collect_cpustat(KVR_CPUS_STAT_DATA *pcpus);
// Maps the processors of a fresh chain to records; SUCCEED or FAIL (every
// record then stays unmapped).
int refresh_kstat(KVR_CPUS_STAT_DATA *pcpus);
// Appends one sample (8 slot values) to `cpu`; a null `counter` appends a
// sample without data.
void update_cpu_counters(KVR_SINGLE_CPU_STAT_DATA *cpu, const uint64_t *counter);

// Any process. Share in percent of counter slot `state` (0-7) over the last
// 60, 300 or 900 samples (mode 0, 1, 2) of the record whose cpu_num is
// `cpu_num`: SUCCEED with *share set, or FAIL. *message is set, to
// "Collector is not started!", only when this process has no collector
// segment; the caller puts both into the item's result.
int get_cpustat(double *share, const char **message, int cpu_num, int state, int mode);
