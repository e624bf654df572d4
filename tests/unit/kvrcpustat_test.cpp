// CPU sample rings and the collector's sampling pass: the windows of
// get_cpustat on rings filled by update_cpu_counters, and collect_cpustat on
// fixture trees where processors go off line, come back or are added.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture_tree.h"
#include "heap_collector.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/settings.h"
#include "kvrcpustat/cpustat.h"
#include "kvrcpustat/stats.h"
#include "kvrmutex/mutexs.h"

namespace {

constexpr int USER = 0, SYSTEM = 1, IDLE = 3;

void append(KVR_SINGLE_CPU_STAT_DATA *cpu, uint64_t user, uint64_t system, uint64_t idle) {
  uint64_t counter[CPU_COUNTER_SLOTS] = {user, system, 0, idle, 0, 0, 0, 0};
  update_cpu_counters(cpu, counter);
}

// Returns the value of get_cpustat, or -1 when it fails.
double share(int cpu_num, int state, int mode) {
  double v;
  const char *message = nullptr;
  return get_cpustat(&v, &message, cpu_num, state, mode) == SUCCEED ? v : -1;
}

// A semaphore key of this test's own: the agent's keys derive from the
// configuration file's path.
class private_config {
 public:
  private_config() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvr_cpustat_XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) abort();
    close(fd);
    path_ = pattern;
    CONFIG_FILE = path_.c_str();
  }
  ~private_config() {
    CONFIG_FILE = nullptr;
    std::filesystem::remove(path_);
  }

 private:
  std::string path_;
};

}  // namespace

TEST(CpuRing, WithoutCollector) {
  double v;
  const char *message = nullptr;
  EXPECT_EQ(get_cpustat(&v, &message, 0, IDLE, 0), FAIL);
  EXPECT_STREQ(message, "Collector is not started!");
}

TEST(CpuRing, ArgumentsAndUnknownProcessor) {
  heap_collector c(2);
  c.cpu(1)->cpu_num = 1;
  EXPECT_EQ(share(0, USER, 0), 0.0);  // before the first pass
  EXPECT_EQ(share(1, USER, 2), 0.0);
  EXPECT_EQ(share(2, USER, 0), -1);
  EXPECT_EQ(share(0, 8, 0), -1);
  EXPECT_EQ(share(0, -1, 0), -1);
  EXPECT_EQ(share(0, USER, 3), -1);
}

TEST(CpuRing, OneSampleGivesSharesSinceBoot) {
  heap_collector c(1);
  append(c.cpu(0), 10, 20, 70);
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 10.0);
  EXPECT_DOUBLE_EQ(share(0, SYSTEM, 2), 20.0);
  EXPECT_DOUBLE_EQ(share(0, IDLE, 1), 70.0);
  EXPECT_DOUBLE_EQ(share(0, 5, 0), 0.0);
}

TEST(CpuRing, TenSamplesUseNineSteps) {
  heap_collector c(1);
  // user grows by 1, idle as k*k: 9 steps give 9 / (9 + 81), 8 would give 8 / 88.
  for (uint64_t k = 0; k < 10; k++) append(c.cpu(0), k, 0, k * k);
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 10.0);
  EXPECT_DOUBLE_EQ(share(0, USER, 2), 10.0);
}

TEST(CpuRing, FullRingAndOverwrite) {
  heap_collector c(1);
  KVR_SINGLE_CPU_STAT_DATA *cpu = c.cpu(0);
  // Step k adds 1 user tick, and the very first step adds 1000 idle ticks, so
  // the windows show whether they reach back to the oldest sample.
  auto sample = [&](uint64_t k) { append(cpu, k, 0, k == 0 ? 0 : 1000 + k); };
  for (uint64_t k = 0; k < 901; k++) sample(k);
  EXPECT_EQ(cpu->h_count, 901);
  EXPECT_EQ(cpu->h_first, 0);
  EXPECT_DOUBLE_EQ(share(0, USER, 2), 900.0 * 100 / (900 + 1900));  // base: the oldest
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 50.0);                        // 60 steps of 1 and 1

  sample(901);
  EXPECT_EQ(cpu->h_count, 901);
  EXPECT_EQ(cpu->h_first, 1);
  EXPECT_DOUBLE_EQ(share(0, USER, 2), 50.0);  // the 1000 idle ticks fell out
  EXPECT_EQ(cpu->h_counter[0][0], 901u);      // the oldest slot was overwritten
}

TEST(CpuRing, WindowWithoutDifferencesIsZero) {
  heap_collector c(1);
  for (int k = 0; k < 5; k++) append(c.cpu(0), 7, 7, 7);
  EXPECT_EQ(share(0, IDLE, 0), 0.0);
}

TEST(CpuRing, SamplesWithoutData) {
  heap_collector c(1);
  KVR_SINGLE_CPU_STAT_DATA *cpu = c.cpu(0);
  append(cpu, 0, 0, 0);
  update_cpu_counters(cpu, nullptr);
  EXPECT_EQ(share(0, USER, 0), -1);  // newest without data
  append(cpu, 100, 0, 100);
  update_cpu_counters(cpu, nullptr);
  append(cpu, 150, 0, 150);
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 50.0);
  // A base without data moves forward to the next sample with data.
  cpu->h_status[cpu->h_first] = CPU_SAMPLE_NODATA;
  cpu->h_counter[0][2] = 140;
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 10.0 * 100 / 60);
}

class Collector : public ::testing::Test {
 protected:
  void TearDown() override { free_cpu_collector(nullptr); }
  private_config config_;
};

const char kStat0123[] = "cpu0 10 0 0 90\ncpu1 20 0 0 80\ncpu2 30 0 0 70\ncpu3 40 0 0 60\n";
const char kStat013[] = "cpu0 20 0 0 180\ncpu1 40 0 0 160\ncpu3 80 0 0 120\n";

TEST_F(Collector, ProcessorOffLineGetsNoDataUntilItReturns) {
  fixture_tree tree("kstat");
  tree.write("proc/stat", kStat0123);
  heap_collector c(4);
  init_cpu_collector(c.cpus());
  for (int i = 1; i <= 4; i++) EXPECT_EQ(c.cpu(i)->cpu_num, i);
  collect_cpustat(c.cpus());
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 25.0);
  EXPECT_DOUBLE_EQ(share(3, USER, 0), 30.0);

  tree.write("proc/stat", kStat013);
  collect_cpustat(c.cpus());
  EXPECT_EQ(share(3, USER, 0), -1);
  EXPECT_EQ(c.cpu(3)->h_status[1], CPU_SAMPLE_NODATA);
  EXPECT_DOUBLE_EQ(share(4, USER, 0), 40.0 * 100 / 100);
  // The system's counters grow by what the three processors grew by.
  EXPECT_DOUBLE_EQ(share(0, USER, 0), 70.0 * 100 / 300);

  collect_cpustat(c.cpus());
  EXPECT_EQ(share(3, USER, 0), -1);

  tree.write("proc/stat", "cpu0 20 0 0 180\ncpu1 40 0 0 160\ncpu2 50 0 0 150\ncpu3 80 0 0 120\n");
  collect_cpustat(c.cpus());
  EXPECT_EQ(c.cpu(3)->cpu_num, 3);  // its own record again
  EXPECT_EQ(c.cpu(3)->h_count, 4);
  EXPECT_DOUBLE_EQ(share(3, USER, 0), 20.0 * 100 / 100);
}

TEST_F(Collector, AddedProcessorIsWarnedAboutOnce) {
  fixture_tree tree("kstat");
  tree.write("proc/stat", "cpu0 1 0 0 1\ncpu2 1 0 0 1\n");
  heap_collector c(2);
  init_cpu_collector(c.cpus());
  EXPECT_EQ(c.cpu(1)->cpu_num, 1);
  EXPECT_EQ(c.cpu(2)->cpu_num, 3);

  tree.write("proc/stat", "cpu0 2 0 0 2\ncpu1 2 0 0 2\ncpu2 2 0 0 2\n");
  testing::internal::CaptureStderr();
  collect_cpustat(c.cpus());
  tree.write("proc/stat", "cpu0 3 0 0 3\ncpu2 3 0 0 3\n");
  collect_cpustat(c.cpus());
  tree.write("proc/stat", "cpu0 4 0 0 4\ncpu1 4 0 0 4\ncpu2 4 0 0 4\n");
  collect_cpustat(c.cpus());
  std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "1 new processor(s) added. Restart Kavrel agentd to enable collecting new data.";
  size_t first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  EXPECT_EQ(c.cpu(1)->h_count, 3);
  EXPECT_DOUBLE_EQ(share(3, USER, 0), 50.0);
}

TEST_F(Collector, BrokenStatFileNeverCorruptsARing) {
  fixture_tree tree("kstat");
  tree.write("proc/stat", kStat0123);
  heap_collector c(4);
  init_cpu_collector(c.cpus());
  collect_cpustat(c.cpus());

  const char *broken[] = {"", "cpu0 1 2\ncpu1 x y z w\n", "\x01\x02\x03", nullptr};
  int passes = 1;
  for (const char *text : broken) {
    if (text == nullptr)
      tree.remove("proc/stat");
    else
      tree.write("proc/stat", text);
    collect_cpustat(c.cpus());
    passes++;
    for (int i = 0; i <= 4; i++) EXPECT_EQ(c.cpu(i)->h_count, passes) << i;
    EXPECT_EQ(share(1, USER, 0), -1);
    EXPECT_EQ(share(0, USER, 0), -1);
  }
  // A failed chain update is retried at the next pass.
  tree.write("proc/stat", "cpu0 20 0 0 180\ncpu1 40 0 0 160\ncpu2 60 0 0 140\ncpu3 80 0 0 120\n");
  collect_cpustat(c.cpus());
  EXPECT_DOUBLE_EQ(share(1, USER, 0), 10.0);
  EXPECT_EQ(c.cpu(4)->cpu_num, 4);
  EXPECT_EQ(share(0, USER, 0), 0.0);  // no processor grew across two passes yet
}

TEST_F(Collector, CountersAre64Bit) {
  fixture_tree tree("kstat");
  heap_collector c(4);
  init_cpu_collector(c.cpus());
  collect_cpustat(c.cpus());
  EXPECT_EQ(c.cpu(4)->h_counter[0][0], 6000000000u);
  EXPECT_EQ(c.cpu(0)->h_counter[0][0], 110u + 120u + 130u + 6000000000u);
}

TEST_F(Collector, StartWithoutKernelStatisticsFails) {
  fixture_tree tree("kstat");
  tree.remove("proc/stat");
  heap_collector c(1);
  // The semaphore set is made here, as the agent's main process makes it
  // before the collector starts.
  KVR_MUTEX owner = KVR_MUTEX_NULL;
  ASSERT_NE(kvr_mutex_create_ext(&owner, KVR_MUTEX_CPUSTATS, 1), FAIL);
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_cpu_collector(c.cpus()), FAIL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kstat_open() failed"), std::string::npos);
  free_cpu_collector(c.cpus());
  kvr_mutex_destroy(&owner);
}

namespace {

// Whether this process may give a child an IPC namespace of its own, whose
// limits a test can then lower without touching the host's.
bool own_ipc_namespace_allowed() {
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWIPC) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the exiting process with status 2 when the collector's segment is
// still there to be found under its key.
void fail_if_segment_remains() {
  key_t key = ftok(CONFIG_FILE, 'l');
  if (key != -1 && shmget(key, 0, 0) != -1) {
    fprintf(stderr, "collector segment left behind\n");
    _exit(2);
  }
}

// Runs init_collector_data where no semaphore set can be made, so that it
// fails after the segment exists.
void start_without_semaphores() {
  if (unshare(CLONE_NEWIPC) != 0) _exit(3);
  int fd = open("/proc/sys/kernel/sem", O_WRONLY);
  const char no_sets[] = "250 32000 32 0\n";
  if (fd < 0 || write(fd, no_sets, sizeof(no_sets) - 1) < 0) _exit(3);
  close(fd);
  KVR_SEM_LIST_ID = -1;
  atexit(fail_if_segment_remains);
  exit(init_collector_data() == FAIL ? 1 : 0);
}

}  // namespace

TEST(CollectorData, FailedStartLeavesNoSegment) {
  if (!own_ipc_namespace_allowed()) GTEST_SKIP() << "no IPC namespace of our own";
  private_config config;
  EXPECT_EXIT(start_without_semaphores(), ::testing::ExitedWithCode(1),
              "cannot create mutex for disk statistics collector");
}
