// The collector's shared data: one System V segment made by the main process
// before any worker is forked, so that every worker inherits the attachment
// at the same address. It holds the root record and, directly behind it,
// the CPU sample rings; only the collector process writes it.
#pragma once

#include <cstdint>

#include "kvrcpustat/cpustat.h"
#include "kvrmutex/mutexs.h"

struct KVR_COLLECTOR_DATA {
  KVR_CPUS_STAT_DATA cpus;
  int32_t diskstat_shmid;  // -1: no disk statistics segment
};

// Attached root in this process; null in the foreground run modes and after
// free_collector_data.
extern KVR_COLLECTOR_DATA *collector;
extern int shm_id;
extern KVR_MUTEX diskstats_lock;

// Main process, before the workers: creates, attaches and lays out the
// segment and creates the statistics mutexes. Returns SUCCEED, or FAIL after
// a message with nothing of the segment left (the daemon then exits 1).
int init_collector_data();
// Main process, at exit: marks the segment for removal and destroys the
// mutexes made by init_collector_data. Nothing to do when collector is null.
void free_collector_data();
