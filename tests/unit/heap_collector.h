// Test helper: a collector segment in the test process's heap, laid out as
// the main process lays out the shared one and made the process's
// `collector` for the helper's lifetime.
#pragma once

#include <cstdlib>

#include "kvrcpustat/stats.h"

class heap_collector {
 public:
  explicit heap_collector(int count) {
    size_t size = sizeof(KVR_COLLECTOR_DATA) + (count + 1) * sizeof(KVR_SINGLE_CPU_STAT_DATA);
    collector = static_cast<KVR_COLLECTOR_DATA *>(calloc(1, size));
    collector->diskstat_shmid = -1;
    collector->cpus.cpu = reinterpret_cast<KVR_SINGLE_CPU_STAT_DATA *>(collector + 1);
    collector->cpus.count = count;
    for (int i = 1; i <= count; i++) collector->cpus.cpu[i].cpu_num = -1;
  }
  ~heap_collector() {
    free(collector);
    collector = nullptr;
  }
  heap_collector(const heap_collector &) = delete;
  heap_collector &operator=(const heap_collector &) = delete;
  KVR_CPUS_STAT_DATA *cpus() const { return &collector->cpus; }
  KVR_SINGLE_CPU_STAT_DATA *cpu(int i) const { return &collector->cpus.cpu[i]; }
};
