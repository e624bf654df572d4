// Process items on the fixture tree: a process whose short name has blanks
// and parentheses, a kernel thread, a zombie, a vanished process and
// directory entries that are not processes.
#include <gtest/gtest.h>

#include <string>

#include "kvrplatform_fixture.h"
#include "kvrsysinfo/solaris/proc.h"

namespace {

class ProcItems : public PlatformFixtureTree {
 protected:
  // Runs `item` on `param`; the value as text, or "FAIL".
  static std::string eval(kvr_metric_func_t item, const char *param) {
    AGENT_RESULT r;
    init_result(&r);
    std::string out = "FAIL";
    if (item("", param, 0, &r) == SYSINFO_OK)
      out = (r.type & RESULT_DBL) ? std::to_string(r.dbl) : std::to_string(r.ui64);
    free_result(&r);
    return out;
  }
};

TEST_F(ProcItems, CountsReadableProcessesOnly) {
  const struct {
    const char *param;
    const char *count;
  } cases[] = {
      {"", "3"},
      {"my (odd) name", "1"},
      {"my", "0"},
      {"kworker/0:1-eve", "1"},
      {",,zomb", "1"},
      {",,sleep", "2"},
      {",,run", "0"},
      {",,all,value with", "1"},
      {",,,^zombie$", "1"},
      {",,,(", "0"},
      {",root", "1"},
  };
  for (const auto &c : cases) EXPECT_EQ(eval(PROC_NUM, c.param), c.count) << c.param;
}

TEST_F(ProcItems, MemoryModes) {
  EXPECT_EQ(eval(PROC_MEM, ",,max"), std::to_string(10240u * 1024));
  EXPECT_EQ(eval(PROC_MEM, ",,min"), "0");
  EXPECT_EQ(eval(PROC_MEM, ""), std::to_string(10240u * 1024));
  EXPECT_EQ(eval(PROC_MEM, ",,avg"), std::to_string(10240.0 * 1024 / 3));
  EXPECT_EQ(eval(PROC_MEM, "nothing,,avg"), std::to_string(0.0));
}

TEST_F(ProcItems, MissingProcDirectoryFails) {
  tree().point_nowhere();
  EXPECT_EQ(eval(PROC_NUM, ""), "FAIL");
  EXPECT_EQ(eval(PROC_MEM, ""), "FAIL");
}

}  // namespace
