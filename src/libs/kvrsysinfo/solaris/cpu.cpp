// CPU and system items: processor counts, utilisation (from the collector's
// shared rings), load averages, context switches, interrupts, boot time,
// uptime and the process limit. Apart from the collector's segment, which
// system.cpu.util reads under the CPU statistics mutex, they share nothing
// and keep no state between requests.
#include "kvrsysinfo/solaris/cpu.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcpustat/cpustat.h"
#include "kvrsysinfo/params.h"
#include "kvrsysinfo/solaris/kstat_access.h"

namespace {

constexpr param_word kCpuNumTypes[] = {{"online", _SC_NPROCESSORS_ONLN}, {"max", _SC_NPROCESSORS_CONF}};
constexpr param_word kUtilStates[] = {{"user", 0}, {"system", 1}, {"idle", 3}, {"iowait", 5}};
constexpr param_word kAverages[] = {{"avg1", 0}, {"avg5", 1}, {"avg15", 2}};
constexpr param_word kLoadScopes[] = {{"all", 0}, {"percpu", 1}};

// The CPU number that the collector's rings know: 0 for the whole system,
// otherwise the kernel instance plus one. false for a bad parameter.
bool param_cpu_num(const char *param, int *cpu_num) {
  char tmp[PARAM_WORD_LEN];
  param_text(param, 1, tmp, sizeof(tmp));
  if (tmp[0] == '\0' || strcmp(tmp, "all") == 0) {
    *cpu_num = 0;
    return true;
  }
  if (is_uint(tmp) != SUCCEED) return false;
  // Fifteen digits overflow an int: refuse what cannot be a processor.
  long long instance = strtoll(tmp, nullptr, 10);
  if (instance >= INT_MAX) return false;
  *cpu_num = static_cast<int>(instance) + 1;
  return true;
}

// Sums one system-wide counter over every processor record that reads.
int sum_processor_counter(uint64_t cpu_sysinfo_t::*counter, AGENT_RESULT *result) {
  kstat_handle kc;
  if (kc.get() == nullptr) return SYSINFO_FAIL;
  // Only cpu_sysinfo is summed: the swap counters need not be read.
  kvr_kstat_omit_swap(kc.get());
  double sum = 0;
  int cpus = 0;
  for (kstat_t *ksp = kvr_kstat_first_cpu(kc.get()); ksp != nullptr; ksp = kvr_kstat_next_alike(ksp)) {
    if (kstat_read(kc.get(), ksp, nullptr) == -1) continue;
    sum += static_cast<double>(static_cast<const cpu_stat_t *>(ksp->ks_data)->cpu_sysinfo.*counter);
    cpus++;
  }
  if (cpus == 0) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(sum));
  return SYSINFO_OK;
}

bool get_boot_time(uint64_t *boot_time) {
  kstat_handle kc;
  if (kc.get() == nullptr) return false;
  kstat_t *ksp = kstat_lookup(kc.get(), "unix", 0, "system_misc");
  if (ksp == nullptr || kstat_read(kc.get(), ksp, nullptr) == -1) return false;
  auto *kn = static_cast<const kstat_named_t *>(kstat_data_lookup(ksp, "boot_time"));
  if (kn == nullptr) return false;
  *boot_time = kn->value.ui64;
  return true;
}

}  // namespace

int SYSTEM_CPU_NUM(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  int name;
  if (too_many_params(param, 1) || !param_word_value(param, 1, kCpuNumTypes, &name)) return SYSINFO_FAIL;
  long n = sysconf(name);
  if (n == -1) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(n));
  return SYSINFO_OK;
}

int SYSTEM_CPU_UTIL(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  int cpu_num, state, mode;
  if (too_many_params(param, 3) || !param_cpu_num(param, &cpu_num) ||
      !param_word_value(param, 2, kUtilStates, &state) || !param_word_value(param, 3, kAverages, &mode))
    return SYSINFO_FAIL;
  double share;
  const char *message = nullptr;
  if (get_cpustat(&share, &message, cpu_num, state, mode) != SUCCEED) {
    if (message != nullptr) SET_MSG_RESULT(result, kvr_strdup(nullptr, message));
    return SYSINFO_FAIL;
  }
  SET_DBL_RESULT(result, share);
  return SYSINFO_OK;
}

int SYSTEM_CPU_LOAD(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  int scope, mode;
  if (too_many_params(param, 2) || !param_word_value(param, 1, kLoadScopes, &scope) ||
      !param_word_value(param, 2, kAverages, &mode))
    return SYSINFO_FAIL;
  double load[3];
  int got = getloadavg(load, 3);
  if (mode >= got) return SYSINFO_FAIL;
  double value = load[mode];
  if (scope == 1) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return SYSINFO_FAIL;
    value /= static_cast<double>(online);
  }
  SET_DBL_RESULT(result, value);
  return SYSINFO_OK;
}

int SYSTEM_CPU_SWITCHES(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return sum_processor_counter(&cpu_sysinfo_t::pswitch, result);
}

int SYSTEM_CPU_INTR(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return sum_processor_counter(&cpu_sysinfo_t::intr, result);
}

int SYSTEM_BOOTTIME(const char *, const char *, unsigned, AGENT_RESULT *result) {
  uint64_t boot_time;
  if (!get_boot_time(&boot_time)) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, boot_time);
  return SYSINFO_OK;
}

int SYSTEM_UPTIME(const char *, const char *, unsigned, AGENT_RESULT *result) {
  uint64_t boot_time;
  if (!get_boot_time(&boot_time)) return SYSINFO_FAIL;
  double uptime = difftime(time(nullptr), static_cast<time_t>(boot_time));
  // A boot time in the future has no uptime to give.
  if (uptime < 0) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(uptime));
  return SYSINFO_OK;
}

int KERNEL_MAXPROC(const char *, const char *, unsigned, AGENT_RESULT *result) {
  kstat_handle kc;
  if (kc.get() == nullptr) return SYSINFO_FAIL;
  kstat_t *ksp = kstat_lookup(kc.get(), "unix", 0, "var");
  if (ksp == nullptr || ksp->ks_type != KSTAT_TYPE_RAW || kstat_read(kc.get(), ksp, nullptr) == -1)
    return SYSINFO_FAIL;
  int64_t v_proc = static_cast<const var *>(ksp->ks_data)->v_proc;
  SET_UI64_RESULT(result, static_cast<uint64_t>(v_proc));
  return SYSINFO_OK;
}
