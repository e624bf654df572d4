// CPU and system items through the request entry: parameters, values from
// the fixture tree tests/fixtures/kstat, and failures on broken sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fixture_tree.h"
#include "heap_collector.h"
#include "kvrcommon/codes.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

// Sends item keys through the request entry and compares the answers as text. The item table is
// built once before the first test and freed after the last, and the tests depend on it. The
// figures come from three places: files of a fixture tree that a test can break, the running host,
// and a collector filled by hand for the utilisation items.
class registry : public ::testing::Environment {
 public:
  void SetUp() override { init_metrics(); }
  void TearDown() override { free_metrics(); }
};
// GoogleTest takes ownership of the object and deletes it. Registering during static
// initialisation puts it in place before the tests run.
const auto *env = ::testing::AddGlobalTestEnvironment(new registry);

// The answer as text, or "KVR_NOTSUPPORTED".
std::string ask(const char *key) {
  AGENT_RESULT r;
  init_result(&r);
  std::string out;
  if (process(key, 0, &r) == SUCCEED) {
    // A success without a text value becomes "?", which matches no expected answer.
    auto *text = static_cast<char **>(get_result_value_by_type(&r, RESULT_TEXT));
    out = text != nullptr ? *text : "?";
  } else {
    out = r.msg != nullptr ? r.msg : "";
  }
  // Comes after the answer was copied into out, which outlives the result.
  free_result(&r);
  return out;
}

// A refused item reads as 0 here, since its message does not begin with a digit.
uint64_t ask_uint(const char *key) { return strtoull(ask(key).c_str(), nullptr, 10); }

}  // namespace

TEST(CpuItems, KernelStatisticsValues) {
  fixture_tree tree("kstat");
  EXPECT_EQ(ask("system.cpu.switches"), "987654321");
  EXPECT_EQ(ask("system.cpu.intr"), "123456");
  EXPECT_EQ(ask("system.boottime"), "1700000000");
  EXPECT_EQ(ask("kernel.maxproc"), "4194304");
  uint64_t uptime = ask_uint("system.uptime");
  // The uptime is the current time less the boot time of the fixture. Two seconds are allowed
  // because the clock is read twice.
  EXPECT_NEAR(static_cast<double>(uptime), difftime(time(nullptr), 1700000000), 2);
}

TEST(CpuItems, BrokenSourcesFail) {
  fixture_tree tree("kstat");
  // The boot time does not fit in 64 bits and the intr line is absent. The ctxt line is well
  // formed, yet the switches item is expected to fail with the others.
  tree.write("proc/stat", "cpu  1 2 3 4\nbtime 17000000000000000000000\nctxt 5\n");
  tree.remove("proc/sys/kernel/pid_max");
  for (const char *key : {"system.cpu.switches", "system.cpu.intr", "system.boottime", "system.uptime",
                          "kernel.maxproc"})
    EXPECT_EQ(ask(key), "KVR_NOTSUPPORTED") << key;
  tree.write("proc/stat", "btime 99999999999\n");  // a boot time in the future
  EXPECT_EQ(ask("system.uptime"), "KVR_NOTSUPPORTED");
  tree.remove("proc/stat");
  EXPECT_EQ(ask("system.boottime"), "KVR_NOTSUPPORTED");
}

TEST(CpuItems, ProcessorCount) {
  std::string online = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  std::string max = std::to_string(sysconf(_SC_NPROCESSORS_CONF));
  // An empty parameter and an overlong one both give the default, online, while a short unknown
  // word is refused, as is a second parameter.
  const std::pair<const char *, std::string> rows[] = {
      {"system.cpu.num", online},
      {"system.cpu.num[]", online},
      {"system.cpu.num[online]", online},
      {"system.cpu.num[max]", max},
      {"system.cpu.num[0123456789abcdef]", online},  // too long: taken as absent
      {"system.cpu.num[online,x]", "KVR_NOTSUPPORTED"},
      {"system.cpu.num[all]", "KVR_NOTSUPPORTED"},
  };
  for (const auto &[key, want] : rows) EXPECT_EQ(ask(key), want) << key;
}

TEST(CpuItems, LoadAverages) {
  // Read from the host just before the items, so a small tolerance covers a kernel update in
  // between. The percpu form divides by the online processors: a load of 3 on 4 processors gives
  // 0.75.
  double load[3];
  ASSERT_EQ(getloadavg(load, 3), 3);
  double online = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_NEAR(std::stod(ask("system.cpu.load")), load[0], 0.05);
  EXPECT_NEAR(std::stod(ask("system.cpu.load[all,avg5]")), load[1], 0.05);
  EXPECT_NEAR(std::stod(ask("system.cpu.load[percpu,avg15]")), load[2] / online, 0.05);
  for (const char *key : {"system.cpu.load[one]", "system.cpu.load[all,avg2]", "system.cpu.load[all,avg1,x]"})
    EXPECT_EQ(ask(key), "KVR_NOTSUPPORTED") << key;
}

TEST(CpuItems, UtilisationParameters) {
  heap_collector c(3);
  // Entry 0 holds the sum of all processors, and cpu_num is one above the number used in a key:
  // this entry answers for processor 0.
  c.cpu(1)->cpu_num = 1;
  // The slots add up to 100, so each counter is also its percentage: 10 for user, 20 for system,
  // 70 for idle. One sample is enough for the longer averages too.
  uint64_t all[CPU_COUNTER_SLOTS] = {10, 20, 0, 70, 0, 0, 0, 0};
  uint64_t cpu0[CPU_COUNTER_SLOTS] = {5, 5, 0, 40, 0, 50, 0, 0};
  update_cpu_counters(c.cpu(0), all);
  update_cpu_counters(c.cpu(1), cpu0);
  const std::pair<const char *, const char *> rows[] = {
      {"system.cpu.util", "10.000000"},
      {"system.cpu.util[all,system]", "20.000000"},
      {"system.cpu.util[,idle,avg15]", "70.000000"},
      {"system.cpu.util[0,idle]", "40.000000"},
      {"system.cpu.util[ 0 ,iowait,avg5]", "50.000000"},
      {"system.cpu.util[1]", "0.000000"},  // no sample yet
      {"system.cpu.util[2]", "KVR_NOTSUPPORTED"},
      {"system.cpu.util[a]", "KVR_NOTSUPPORTED"},
      {"system.cpu.util[-1]", "KVR_NOTSUPPORTED"},
      {"system.cpu.util[999999999999999]", "KVR_NOTSUPPORTED"},
      {"system.cpu.util[0,nice]", "KVR_NOTSUPPORTED"},
      {"system.cpu.util[0,idle,avg2]", "KVR_NOTSUPPORTED"},
      {"system.cpu.util[0,idle,avg1,x]", "KVR_NOTSUPPORTED"},
  };
  // Makes processor 1 known but without a sample, so it answers zero. Processor 2 has no entry and
  // is refused.
  c.cpu(2)->cpu_num = 2;
  for (const auto &[key, want] : rows) EXPECT_EQ(ask(key), want) << key;
}
