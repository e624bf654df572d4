// CPU statistics (see cpustat.h): the collector's kernel statistics mapping
// and sampling pass, which write the shared rings, and the reader that any
// worker uses. Each append and each computation over one ring holds the CPU
// statistics mutex, shared by all processes of the agent.
#include "kvrcpustat/cpustat.h"

#include <cstring>
#include <iterator>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcpustat/stats.h"
#include "kvrlog/log.h"
#include "kvrplatform/kstat.h"

KVR_MUTEX cpustats_lock = KVR_MUTEX_NULL;

namespace {

// Collector process state.
kstat_ctl_t *kc = nullptr;
kid_t kc_id = 0;
kstat_t **ksp = nullptr;
int cpu_over_count_prev = 0;
// A chain update is only triggered by reading a mapped processor, so after a
// failed update, or one that left no processor mapped, nothing would ever
// map them again: the next pass then updates the chain first.
bool refresh_failed = false;
int mapped_cpus = 0;
// A processor whose record keeps failing although each update succeeds gets
// a sample without data after this many updates within one pass.
constexpr int kMaxRefreshesPerCpu = 2;
// The whole system's running counters (see update_system_counters).
uint64_t system_total[CPU_COUNTER_SLOTS];
bool system_started = false;

constexpr int kWindows[] = {60, 300, 900};

int ring_pos(int pos) { return pos >= CPU_RING_SIZE ? pos - CPU_RING_SIZE : pos; }

// Reads processor record i (1-based) into `counter`; false when it is
// unmapped or cannot be read even after the allowed chain updates.
bool read_processor(KVR_CPUS_STAT_DATA *pcpus, int i, uint64_t *counter) {
  for (int refreshes = 0;; refreshes++) {
    kstat_t *k = ksp[i - 1];
    if (k == nullptr) return false;
    kid_t id = kstat_read(kc, k, nullptr);
    if (id != -1 && id == kc_id) {
      const cpu_sysinfo_t &si = static_cast<const cpu_stat_t *>(k->ks_data)->cpu_sysinfo;
      memset(counter, 0, CPU_COUNTER_SLOTS * sizeof(*counter));
      counter[0] = si.cpu[CPU_USER];
      counter[1] = si.cpu[CPU_KERNEL];
      counter[3] = si.cpu[CPU_IDLE];
      counter[5] = si.cpu[CPU_WAIT];
      return true;
    }
    if (refreshes == kMaxRefreshesPerCpu || refresh_kstat(pcpus) != SUCCEED) return false;
  }
}

// Adds to `growth` how far each counter of `cpu` went forward since its
// newest sample, when that sample holds data. A counter that went backwards
// adds nothing.
void add_growth(const KVR_SINGLE_CPU_STAT_DATA *cpu, const uint64_t *counter, uint64_t *growth) {
  if (cpu->h_count == 0) return;
  int newest = ring_pos(cpu->h_first + cpu->h_count - 1);
  if (cpu->h_status[newest] == CPU_SAMPLE_NODATA) return;
  for (int s = 0; s < CPU_COUNTER_SLOTS; s++)
    if (counter[s] >= cpu->h_counter[s][newest]) growth[s] += counter[s] - cpu->h_counter[s][newest];
}

// Appends the whole system's sample. The first holds the sum over the
// processors (shares since boot); later ones add what the processors read
// in two consecutive passes grew by, so that a processor leaving or
// returning never makes the system's counters jump backwards or forwards.
// A pass that read no processor gives a sample without data.
void update_system_counters(KVR_SINGLE_CPU_STAT_DATA *all, int read, const uint64_t *sum, const uint64_t *growth) {
  if (read == 0) {
    update_cpu_counters(all, nullptr);
    return;
  }
  for (int s = 0; s < CPU_COUNTER_SLOTS; s++) system_total[s] = system_started ? system_total[s] + growth[s] : sum[s];
  system_started = true;
  update_cpu_counters(all, system_total);
}

// Maps one kernel processor record to its ring record, claiming a free one
// for a processor not seen before; false when every record is taken.
bool map_processor(KVR_CPUS_STAT_DATA *pcpus, kstat_t *k) {
  int cpu_num = k->ks_instance + 1;
  for (int i = 1; i <= pcpus->count; i++) {
    KVR_SINGLE_CPU_STAT_DATA *cpu = &pcpus->cpu[i];
    if (cpu->cpu_num == -1) cpu->cpu_num = cpu_num;
    if (cpu->cpu_num == cpu_num) {
      ksp[i - 1] = k;
      return true;
    }
  }
  return false;
}

// Share of slot `state` between the newest sample and the one `window`
// samples back (skipping samples without data); false when the newest
// sample has no data. The caller holds the mutex.
bool ring_share(const KVR_SINGLE_CPU_STAT_DATA *cpu, int state, int window, double *share) {
  int current = ring_pos(cpu->h_first + cpu->h_count - 1);
  if (cpu->h_status[current] == CPU_SAMPLE_NODATA) return false;
  uint64_t total = 0, counter;
  if (cpu->h_count == 1) {
    for (int s = 0; s < CPU_COUNTER_SLOTS; s++) total += cpu->h_counter[s][current];
    counter = cpu->h_counter[state][current];
  } else {
    int steps = cpu->h_count - 1 < window ? cpu->h_count - 1 : window;
    int base = current - steps;
    if (base < 0) base += CPU_RING_SIZE;
    while (cpu->h_status[base] == CPU_SAMPLE_NODATA) base = ring_pos(base + 1);
    for (int s = 0; s < CPU_COUNTER_SLOTS; s++) total += cpu->h_counter[s][current] - cpu->h_counter[s][base];
    counter = cpu->h_counter[state][current] - cpu->h_counter[state][base];
  }
  *share = total == 0 ? 0.0 : static_cast<double>(counter) * 100.0 / static_cast<double>(total);
  return true;
}

}  // namespace

int init_cpu_collector(KVR_CPUS_STAT_DATA *pcpus) {
  kavrel_log(LVL_DEBUG, "In %s()", __func__);
  if (kvr_mutex_create_ext(&cpustats_lock, KVR_MUTEX_CPUSTATS, 1) == FAIL) {
    kvr_error("unable to create mutex for cpu collector");
    return FAIL;
  }
  pcpus->cpu[0].cpu_num = 0;
  for (int i = 1; i <= pcpus->count; i++) pcpus->cpu[i].cpu_num = -1;
  kc = kstat_open();
  if (kc == nullptr) {
    kvr_error("kstat_open() failed");
    return FAIL;
  }
  // The rings hold processor states only.
  kvr_kstat_omit_swap(kc);
  kc_id = kc->kc_chain_id;
  if (ksp == nullptr) ksp = static_cast<kstat_t **>(kvr_malloc(nullptr, pcpus->count * sizeof(kstat_t *)));
  if (refresh_kstat(pcpus) != SUCCEED) {
    kvr_error("kstat_chain_update() failed");
    return FAIL;
  }
  kavrel_log(LVL_DEBUG, "End of %s():%s", __func__, kvr_result_string(SUCCEED));
  return SUCCEED;
}

void free_cpu_collector(KVR_CPUS_STAT_DATA *) {
  kvr_mutex_destroy(&cpustats_lock);
  kstat_close(kc);
  kc = nullptr;
  kvr_free(ksp);
  ksp = nullptr;
  cpu_over_count_prev = 0;
  refresh_failed = false;
  system_started = false;
}

int refresh_kstat(KVR_CPUS_STAT_DATA *pcpus) {
  kavrel_log(LVL_DEBUG, "In %s()", __func__);
  for (int i = 0; i < pcpus->count; i++) ksp[i] = nullptr;
  mapped_cpus = 0;
  kid_t id = kstat_chain_update(kc);
  refresh_failed = id == -1;
  if (refresh_failed) {
    kavrel_log(LVL_ERR, "%s: kstat_chain_update() failed", __func__);
    return FAIL;
  }
  if (id != 0) kc_id = id;
  int cpu_over_count = 0;
  for (kstat_t *k = kc->kc_chain; k != nullptr; k = k->ks_next)
    if (strcmp(k->ks_module, "cpu_stat") == 0) {
      if (map_processor(pcpus, k))
        mapped_cpus++;
      else
        cpu_over_count++;
    }
  if (cpu_over_count > 0 && cpu_over_count > cpu_over_count_prev) {
    kavrel_log(LVL_WARN, "%d new processor(s) added. Restart Kavrel agentd to enable collecting new data.",
               cpu_over_count - cpu_over_count_prev);
    cpu_over_count_prev = cpu_over_count;
  }
  kavrel_log(LVL_DEBUG, "End of %s()", __func__);
  return SUCCEED;
}

void collect_cpustat(KVR_CPUS_STAT_DATA *pcpus) {
  kavrel_log(LVL_DEBUG, "In %s()", "update_cpustats");
  if (refresh_failed || mapped_cpus == 0) refresh_kstat(pcpus);
  uint64_t sum[CPU_COUNTER_SLOTS] = {}, growth[CPU_COUNTER_SLOTS] = {};
  int read = 0;
  for (int i = 1; i <= pcpus->count; i++) {
    KVR_SINGLE_CPU_STAT_DATA *cpu = &pcpus->cpu[i];
    uint64_t counter[CPU_COUNTER_SLOTS];
    if (!read_processor(pcpus, i, counter)) {
      update_cpu_counters(cpu, nullptr);
      continue;
    }
    read++;
    add_growth(cpu, counter, growth);
    for (int s = 0; s < CPU_COUNTER_SLOTS; s++) sum[s] += counter[s];
    update_cpu_counters(cpu, counter);
  }
  update_system_counters(&pcpus->cpu[0], read, sum, growth);
  kavrel_log(LVL_DEBUG, "End of %s()", "update_cpustats");
}

void update_cpu_counters(KVR_SINGLE_CPU_STAT_DATA *cpu, const uint64_t *counter) {
  kvr_mutex_guard lock(&cpustats_lock);
  int pos = ring_pos(cpu->h_first + cpu->h_count);
  if (cpu->h_count >= CPU_RING_SIZE)
    cpu->h_first = ring_pos(cpu->h_first + 1);
  else
    cpu->h_count++;
  if (counter == nullptr) {
    cpu->h_status[pos] = CPU_SAMPLE_NODATA;
    return;
  }
  for (int s = 0; s < CPU_COUNTER_SLOTS; s++) cpu->h_counter[s][pos] = counter[s];
  cpu->h_status[pos] = CPU_SAMPLE_DATA;
}

int get_cpustat(double *share, const char **message, int cpu_num, int state, int mode) {
  if (state < 0 || state >= CPU_COUNTER_SLOTS || mode < 0 || mode >= static_cast<int>(std::size(kWindows)))
    return FAIL;
  if (collector == nullptr) {
    *message = "Collector is not started!";
    return FAIL;
  }
  KVR_CPUS_STAT_DATA *pcpus = &collector->cpus;
  const KVR_SINGLE_CPU_STAT_DATA *cpu = nullptr;
  for (int i = 0; i <= pcpus->count && cpu == nullptr; i++)
    if (pcpus->cpu[i].cpu_num == cpu_num) cpu = &pcpus->cpu[i];
  if (cpu == nullptr) return FAIL;
  if (cpu->h_count == 0) {
    *share = 0.0;
    return SUCCEED;
  }
  kvr_mutex_guard lock(&cpustats_lock);
  return ring_share(cpu, state, kWindows[mode], share) ? SUCCEED : FAIL;
}
