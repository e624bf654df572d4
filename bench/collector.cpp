// Cost of the collector on this host: the median time of one sampling pass
// over every configured processor, against one plain read of /proc/stat
// measured in the same run, and the CPU share of a process running the
// collector's loop (one pass, one second of sleep) for BENCH_SECONDS
// (default 60). The rings live in this process's heap; the CPU statistics
// mutex is a semaphore set of this run's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavrel_agent/cpustat.h"
#include "kavrel_agent/stats.h"
#include "kvrcommon/settings.h"

namespace {

constexpr int kPasses = 2000;
constexpr double kTargetPassUs = 200.0;
constexpr double kTargetSharePercent = 0.1;

using bench_clock = std::chrono::steady_clock;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
std::vector<double> time_each(int n, F f) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; i++) {
    auto t0 = bench_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count());
  }
  return us;
}

void read_proc_stat() {
  static char buf[1 << 16];
  int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
  close(fd);
}

// Runs the collector's loop in a child for `seconds` and returns the child's
// CPU time in seconds.
double loop_cpu_seconds(KVR_CPUS_STAT_DATA *cpus, int seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < seconds; i++) {
      collect_cpustat(cpus);
      sleep(1);
    }
    _exit(0);
  }
  int status;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  char config[] = "/tmp/kvr_bench_collector_XXXXXX";
  int fd = mkstemp(config);
  if (fd < 0) return 1;
  close(fd);
  CONFIG_FILE = config;

  long ncpu = sysconf(_SC_NPROCESSORS_CONF);
  if (ncpu < 1) ncpu = 1;
  size_t size = sizeof(KVR_COLLECTOR_DATA) + (ncpu + 1) * sizeof(KVR_SINGLE_CPU_STAT_DATA);
  collector = static_cast<KVR_COLLECTOR_DATA *>(calloc(1, size));
  collector->diskstat_shmid = -1;
  collector->cpus.cpu = reinterpret_cast<KVR_SINGLE_CPU_STAT_DATA *>(collector + 1);
  collector->cpus.count = static_cast<int32_t>(ncpu);
  init_cpu_collector(&collector->cpus);

  std::vector<double> baseline = time_each(kPasses, read_proc_stat);
  std::vector<double> passes = time_each(kPasses, [] { collect_cpustat(&collector->cpus); });
  double base_us = median_us(baseline), pass_us = median_us(passes);
  printf("processors configured: %ld\n", ncpu);
  printf("baseline: one read of /proc/stat: median %.1f us\n", base_us);
  printf("collector pass: median %.1f us over %d passes (%.2fx the baseline; target < %.0f us on 16 processors)\n",
         pass_us, kPasses, pass_us / base_us, kTargetPassUs);

  const char *env = getenv("BENCH_SECONDS");
  int seconds = env != nullptr ? atoi(env) : 60;
  if (seconds > 0) {
    double cpu = loop_cpu_seconds(&collector->cpus, seconds);
    printf("collector loop: %.4f s CPU in %d s = %.4f%% of one processor (target < %.1f%%)\n", cpu, seconds,
           cpu * 100.0 / seconds, kTargetSharePercent);
  }
  free_cpu_collector(&collector->cpus);
  free(collector);
  collector = nullptr;
  unlink(config);
  return 0;
}
