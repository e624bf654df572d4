// Mount table and swap summary readers on literals and on the fixture tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvrplatform/mnttab.h"
#include "kvrplatform/swapctl.h"
#include "kvrplatform_fixture.h"

// Checks the readers of the mount table and of the swap figures, first on literal text and then
// through the calls that find their files under a fixture tree. The literal tests pin down single
// rules, such as escapes and missing lines. The tree tests share one tree per test, and pointing
// it nowhere comes last because later reads in that test then fail.
TEST(MnttabParse, DecodesEscapedBlanksTabsAndBackslashes) {
  char line[] = "/dev/sdb1 /mnt/a\\040b\\011c\\134d ext4 rw,relatime 0 0\n";
  mnttab m{};
  ASSERT_TRUE(kvr_parse_mntent(line, &m));
  EXPECT_STREQ(m.mnt_special, "/dev/sdb1");
  EXPECT_STREQ(m.mnt_mountp, "/mnt/a b\tc\\d");
  EXPECT_STREQ(m.mnt_fstype, "ext4");
  EXPECT_STREQ(m.mnt_mntopts, "rw,relatime");
}

TEST(MnttabParse, RefusesShortLinesAndKeepsIncompleteEscapes) {
  char short_line[] = "none /x\n";
  mnttab m{};
  EXPECT_FALSE(kvr_parse_mntent(short_line, &m));
  // The escape has two octal digits where three are needed, so its characters stay as they are.
  // The line also ends after the options: the two trailing numbers may be absent.
  char odd[] = "a /b\\04 t o\n";
  ASSERT_TRUE(kvr_parse_mntent(odd, &m));
  EXPECT_STREQ(m.mnt_mountp, "/b\\04");
}

using MnttabTree = PlatformFixtureTree;

TEST_F(MnttabTree, ListsEveryEntryInTableOrder) {
  FILE *fp = kvr_mnttab_open();
  ASSERT_NE(fp, nullptr);
  // Strings are copied out in each round because m is filled again by the next call.
  std::vector<std::string> mounts;
  mnttab m{};
  while (getmntent(fp, &m) != -1) mounts.push_back(std::string(m.mnt_mountp) + "|" + m.mnt_fstype);
  fclose(fp);
  EXPECT_EQ(mounts, (std::vector<std::string>{"/sys|sysfs", "/|ext4", "/mnt/my disk\ttab|ext4", "/srv/back\\slash|nfs4"}));
}

TEST_F(MnttabTree, MissingTableCannotBeOpened) {
  tree().point_nowhere();
  EXPECT_EQ(kvr_mnttab_open(), nullptr);
}

TEST(SwapParse, PagesOfTotalFreeAndReserved) {
  anoninfo ai{};
  // In pages of 4096 bytes, 8192 kB make 2048 and the free 4096 kB make 1024; the reserved figure
  // is the difference.
  ASSERT_TRUE(kvr_parse_swapinfo("MemTotal: 10 kB\nSwapTotal:    8192 kB\nSwapFree:   4096 kB\n", 4096, &ai));
  EXPECT_EQ(ai.ani_max, 2048u);
  EXPECT_EQ(ai.ani_free, 1024u);
  EXPECT_EQ(ai.ani_resv, 1024u);
  EXPECT_FALSE(kvr_parse_swapinfo("SwapTotal: 8192 kB\n", 4096, &ai));
  EXPECT_FALSE(kvr_parse_swapinfo("SwapTotalX: 1 kB\nSwapFree: 1 kB\n", 4096, &ai));
}

TEST(SwapParse, NoSwapSpaceGivesZeros) {
  anoninfo ai{1, 1, 1};
  ASSERT_TRUE(kvr_parse_swapinfo("SwapTotal: 0 kB\nSwapFree: 0 kB\n", 4096, &ai));
  EXPECT_EQ(ai.ani_max, 0u);
  EXPECT_EQ(ai.ani_resv, 0u);
}

using SwapTree = PlatformFixtureTree;

TEST_F(SwapTree, SwapctlAnswersFromTheTreeAndRefusesOtherCommands) {
  anoninfo ai{};
  ASSERT_EQ(swapctl(SC_AINFO, &ai), 0);
  // With pages of 4096 bytes this is 256, so 2048 MB of swap are 524288 pages.
  uint64_t pages_per_mb = 1048576 / getpagesize();
  EXPECT_EQ(ai.ani_max, 2048 * pages_per_mb);
  EXPECT_EQ(ai.ani_resv, 1024 * pages_per_mb);
  EXPECT_EQ(swapctl(SC_AINFO + 1, &ai), -1);
  tree().point_nowhere();
  EXPECT_EQ(swapctl(SC_AINFO, &ai), -1);
}
