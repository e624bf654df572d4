// Cost of the collector on this host: the median time of one sampling pass
// over every configured processor, against one plain read of /proc/stat
// measured in the same run; then, over BENCH_SECONDS (default 60), the CPU
// share of the real daemon's collector process, against a bare loop of the
// same work (one pass, one second of sleep) run in a child at the same time.
// The bench's own rings live in its heap and its CPU statistics mutex is a
// semaphore set of this run's own; the daemon gets a folder of its own under
// TMPDIR and is stopped and removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvrcommon/settings.h"
#include "kvrcpustat/cpustat.h"
#include "kvrcpustat/stats.h"

namespace {

constexpr int kPasses = 2000;
constexpr double kTargetPassUs = 200.0;
constexpr int kTargetProcessors = 16;
constexpr double kTargetSharePercent = 0.1;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(15);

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

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Nanoseconds that `pid` has run on a processor, from the scheduler's
// account: the 10 ms ticks of utime and stime would give only a handful of
// ticks at the target share. -1 when the process is gone.
double cpu_ns(pid_t pid) {
  std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
  double ns = -1;
  s >> ns;
  return ns;
}

bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

template <typename P>
bool wait_for(P predicate, bench_clock::duration timeout) {
  for (auto deadline = bench_clock::now() + timeout; bench_clock::now() < deadline;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

// A port that is free now, inside ListenPort's range and below the
// ephemeral ports.
int free_port() {
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    int port = std::uniform_int_distribution<int>(10000, 32000)(rng);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return port;
  }
}

// The real daemon in a folder of its own, with one listener.
class daemon_run {
 public:
  explicit daemon_run(const std::string &dir) : dir_(dir) {
    std::ofstream(dir_ + "/agent.conf") << "ListenPort=" << free_port() << "\nServer=127.0.0.1\nStartAgents=1\n"
                                        << "AllowRoot=1\nPidFile=" << dir_ << "/agent.pid\nLogFile=" << dir_
                                        << "/agent.log\n";
    pid_t child = fork();
    if (child == 0) {
      std::string config = dir_ + "/agent.conf";
      execl(KVR_AGENT_PATH, KVR_AGENT_PATH, "-c", config.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return;
    wait_for([this] { return (main_ = read_pid()) > 0 && (collector_ = find_collector()) > 0; }, kStartTimeout);
  }
  ~daemon_run() {
    if (main_ > 0 && alive(main_)) {
      kill(main_, SIGTERM);
      if (!wait_for([this] { return !alive(main_); }, kStopTimeout)) fprintf(stderr, "daemon %d did not stop\n", main_);
    }
    for (const char *name : {"/agent.conf", "/agent.pid", "/agent.log", "/agent.log.old"})
      unlink((dir_ + name).c_str());
  }
  daemon_run(const daemon_run &) = delete;
  daemon_run &operator=(const daemon_run &) = delete;

  pid_t collector() const { return collector_; }

 private:
  pid_t read_pid() const { return static_cast<pid_t>(atoi(read_file(dir_ + "/agent.pid").c_str())); }

  // The worker of the main process whose title names it the collector.
  pid_t find_collector() const {
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    for (dirent *e; proc != nullptr && found == 0 && (e = readdir(proc)) != nullptr;) {
      pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      int ppid = 0;
      char state;
      std::istringstream(stat.substr(paren + 1)) >> state >> ppid;
      if (ppid == main_ && read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind("collector [", 0) == 0)
        found = pid;
    }
    if (proc != nullptr) closedir(proc);
    return found;
  }

  std::string dir_;
  pid_t main_ = 0;
  pid_t collector_ = 0;
};

// Runs the collector's loop in a child for `seconds` and returns the child.
pid_t start_bare_loop(KVR_CPUS_STAT_DATA *cpus, int seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < seconds; i++) {
      collect_cpustat(cpus);
      sleep(1);
    }
    pause();  // stays to be measured until the parent has read its time
    _exit(0);
  }
  return pid;
}

double share_percent(double ns, int seconds) { return ns / 1e9 * 100.0 / seconds; }

// Measures the daemon's collector and the bare loop over the same seconds.
void measure_shares(KVR_CPUS_STAT_DATA *cpus, int seconds) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvr_bench_collector_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return;
  {
    daemon_run agent(dir);
    pid_t loop = start_bare_loop(cpus, seconds);
    double agent0 = cpu_ns(agent.collector()), loop0 = cpu_ns(loop);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double agent_ns = cpu_ns(agent.collector()) - agent0, loop_ns = cpu_ns(loop) - loop0;
    kill(loop, SIGKILL);
    waitpid(loop, nullptr, 0);
    printf("baseline: bare loop (pass + 1 s sleep): %.3f ms CPU in %d s = %.4f%% of one processor\n", loop_ns / 1e6,
           seconds, share_percent(loop_ns, seconds));
    if (agent.collector() <= 0 || agent0 < 0) {
      printf("daemon collector: not measured (the daemon did not start; see %s)\n", KVR_AGENT_PATH);
    } else {
      printf("daemon collector (pid %d): %.3f ms CPU in %d s = %.4f%% of one processor (%.2fx the baseline; "
             "target < %.1f%%)\n",
             agent.collector(), agent_ns / 1e6, seconds, share_percent(agent_ns, seconds), agent_ns / loop_ns,
             kTargetSharePercent);
    }
  }
  rmdir(dir.c_str());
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
  printf("collector pass: median %.1f us over %d passes (%.2fx the baseline); %.1f us scaled to %d processors "
         "(target < %.0f us)\n",
         pass_us, kPasses, pass_us / base_us, pass_us * kTargetProcessors / static_cast<double>(ncpu),
         kTargetProcessors, kTargetPassUs);

  const char *env = getenv("BENCH_SECONDS");
  int seconds = env != nullptr ? atoi(env) : 60;
  if (seconds > 0) measure_shares(&collector->cpus, seconds);
  free_cpu_collector(&collector->cpus);
  free(collector);
  collector = nullptr;
  unlink(config);
  return 0;
}
