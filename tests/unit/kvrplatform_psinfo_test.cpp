// The process record and the listening-socket count on literals and on the
// fixture tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "kvrplatform/listen.h"
#include "kvrplatform/psinfo.h"
#include "kvrplatform_fixture.h"

TEST(PsinfoParse, ShortNameWithBlanksAndParentheses) {
  const char stat[] = "7 (a) b) (c) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 3 0 99 8192 2 0\n";
  psinfo_t psi{};
  ASSERT_TRUE(kvr_parse_pid_stat(stat, sizeof(stat) - 1, &psi, 4096));
  EXPECT_EQ(psi.pr_pid, 7);
  EXPECT_STREQ(psi.pr_fname, "a) b) (c");
  EXPECT_EQ(psi.pr_lwp.pr_state, SRUN);
  EXPECT_EQ(psi.pr_nlwp, 3);
  EXPECT_EQ(psi.pr_start, 99u);
  EXPECT_EQ(psi.pr_size, 8u);
  EXPECT_EQ(psi.pr_rssize, 8u);
}

TEST(PsinfoParse, StateLetters) {
  const struct {
    char letter;
    char state;
  } cases[] = {{'R', SRUN}, {'S', SSLEEP}, {'D', SSLEEP}, {'I', SSLEEP}, {'Z', SZOMB},
               {'T', SSTOP}, {'t', SSTOP}, {'X', SSLEEP}, {'W', SSLEEP}};
  for (const auto &c : cases) {
    std::string stat = std::string("1 (x) ") + c.letter + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0\n";
    psinfo_t psi{};
    ASSERT_TRUE(kvr_parse_pid_stat(stat.data(), stat.size(), &psi, 4096)) << c.letter;
    EXPECT_EQ(psi.pr_lwp.pr_state, c.state) << c.letter;
  }
}

TEST(PsinfoParse, LongAndTruncatedRecordsAndNames) {
  psinfo_t psi{};
  const char cut[] = "1 (x) S 0 0 0";
  EXPECT_FALSE(kvr_parse_pid_stat(cut, sizeof(cut) - 1, &psi, 4096));
  const char no_paren[] = "1 x S 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0";
  EXPECT_FALSE(kvr_parse_pid_stat(no_paren, sizeof(no_paren) - 1, &psi, 4096));
  const char long_name[] = "1 (kworker/u8:0-events_unbound) I 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0";
  ASSERT_TRUE(kvr_parse_pid_stat(long_name, sizeof(long_name) - 1, &psi, 4096));
  EXPECT_STREQ(psi.pr_fname, "kworker/u8:0-ev");
}

TEST(PsinfoParse, CommandLineBlanksCutAndEmpty) {
  psinfo_t psi{};
  strcpy(psi.pr_fname, "short");
  const char args[] = "sleep\0" "100";
  kvr_fill_psargs(args, sizeof(args), &psi);
  EXPECT_STREQ(psi.pr_psargs, "sleep 100");
  const char title[] = "listener [waiting]\0\0\0\0";
  kvr_fill_psargs(title, sizeof(title), &psi);
  EXPECT_STREQ(psi.pr_psargs, "listener [waiting]");
  std::string longer(200, 'a');
  kvr_fill_psargs(longer.data(), longer.size(), &psi);
  EXPECT_EQ(std::string(psi.pr_psargs), std::string(79, 'a'));
  kvr_fill_psargs("", 0, &psi);
  EXPECT_STREQ(psi.pr_psargs, "short");
}

TEST(PsinfoParse, RealAndEffectiveIds) {
  const char status[] = "Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t10\t20\t20\t20\n";
  psinfo_t psi{};
  ASSERT_TRUE(kvr_parse_pid_status(status, sizeof(status) - 1, &psi));
  EXPECT_EQ(psi.pr_uid, 1000u);
  EXPECT_EQ(psi.pr_euid, 0u);
  EXPECT_EQ(psi.pr_gid, 10u);
  EXPECT_FALSE(kvr_parse_pid_status("Name:\tx\n", 8, &psi));
}

using PsinfoTree = PlatformFixtureTree;

TEST_F(PsinfoTree, FillsTheRecordOfAProcess) {
  psinfo_t psi;
  ASSERT_EQ(kvr_psinfo_read("4242", &psi), static_cast<ssize_t>(sizeof(psinfo_t)));
  EXPECT_EQ(sizeof(psinfo_t), 416u);
  EXPECT_STREQ(psi.pr_fname, "my (odd) name");
  EXPECT_STREQ(psi.pr_psargs, "my-prog --flag value with blank");
  EXPECT_EQ(psi.pr_uid, 1000u);
  EXPECT_EQ(psi.pr_euid, 0u);
  EXPECT_EQ(psi.pr_lwp.pr_state, SSLEEP);
  EXPECT_EQ(psi.pr_size, 10240u);
  EXPECT_EQ(psi.pr_rssize, 300u * getpagesize() / 1024);
}

TEST_F(PsinfoTree, KernelThreadTakesItsShortNameAsArguments) {
  psinfo_t psi;
  ASSERT_EQ(kvr_psinfo_read("4343", &psi), static_cast<ssize_t>(sizeof(psinfo_t)));
  EXPECT_STREQ(psi.pr_fname, "kworker/0:1-eve");
  EXPECT_STREQ(psi.pr_psargs, "kworker/0:1-eve");
  EXPECT_EQ(psi.pr_size, 0u);
}

TEST_F(PsinfoTree, VanishedOrForeignEntriesFail) {
  psinfo_t psi;
  for (const char *entry : {"4444", "5555", "self", "net", "../4242/x"}) EXPECT_EQ(kvr_psinfo_read(entry, &psi), -1) << entry;
}

TEST(ListenParse, CountsLocalPortInTheWantedStateOnly) {
  const char table[] =
      "  sl  local_address rem_address   st\n"
      "   0: 0100007F:1F90 00000000:0000 0A 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 0\n"
      "   2: 0100007F:D431 0100007F:1F90 0A 0\n"
      "   3: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 0\n"
      "   4: garbage";
  EXPECT_EQ(kvr_count_socket_lines(table, 8080, 0x0A), 2u);
  EXPECT_EQ(kvr_count_socket_lines(table, 8080, 0x01), 1u);
  EXPECT_EQ(kvr_count_socket_lines(table, 80, 0x0A), 0u);
  EXPECT_EQ(kvr_count_socket_lines("", 80, 0x0A), 0u);
}

using ListenTree = PlatformFixtureTree;

TEST_F(ListenTree, SumsIpv4AndIpv6TablesAndToleratesAMissingOne) {
  uint64_t count = 99;
  ASSERT_EQ(kvr_listen_count(KVR_LISTEN_TCP, 80, &count), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(kvr_listen_count(KVR_LISTEN_TCP, 8080, &count), 0);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(kvr_listen_count(KVR_LISTEN_UDP, 68, &count), 0);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(kvr_listen_count(KVR_LISTEN_UDP, 53, &count), 0);
  EXPECT_EQ(count, 0u);
  tree().point_nowhere();
  EXPECT_EQ(kvr_listen_count(KVR_LISTEN_TCP, 80, &count), -1);
}
