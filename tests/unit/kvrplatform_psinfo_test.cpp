// The process record and the listening-socket count on literals and on the
// fixture tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "kvrplatform/listen.h"
#include "kvrplatform/psinfo.h"
#include "kvrplatform_fixture.h"

// Checks how process records and socket counts are built from kernel text, first by handing
// literal strings to the parsers, then by reading the fixture tree through kvr_psinfo_read and
// kvr_listen_count. The last test opens real loopback sockets and compares two ways of counting
// them, the socket diagnostics and the tables. For it, test_socket binds and connects the sockets,
// while diag_count and table_count give both ways the same call shape. The tests hand no records
// or sockets to one another.
TEST(PsinfoParse, ShortNameWithBlanksAndParentheses) {
  // The name holds both kinds of parenthesis and blanks, so it can only be taken to end at the
  // last ")" of the record; the numbered fields are counted from there.
  const char stat[] = "7 (a) b) (c) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 3 0 99 8192 2 0\n";
  psinfo_t psi{};
  ASSERT_TRUE(kvr_parse_pid_stat(stat, sizeof(stat) - 1, &psi, 4096));
  EXPECT_EQ(psi.pr_pid, 7);
  EXPECT_STREQ(psi.pr_fname, "a) b) (c");
  EXPECT_EQ(psi.pr_lwp.pr_state, SRUN);
  EXPECT_EQ(psi.pr_nlwp, 3);
  EXPECT_EQ(psi.pr_start, 99u);
  // Sizes are in kilobytes: 8192 bytes give 8, and 2 resident pages of the 4096 bytes passed in
  // give 8 as well.
  EXPECT_EQ(psi.pr_size, 8u);
  EXPECT_EQ(psi.pr_rssize, 8u);
}

TEST(PsinfoParse, StateLetters) {
  // X and W stand for letters with no state of their own here; they must come out as SSLEEP rather
  // than make the parse fail.
  const struct {
    char letter;
    char state;
  } cases[] = {{'R', SRUN}, {'S', SSLEEP}, {'D', SSLEEP}, {'I', SSLEEP}, {'Z', SZOMB},
               {'T', SSTOP}, {'t', SSTOP}, {'X', SSLEEP}, {'W', SSLEEP}};
  for (const auto &c : cases) {
    // Sixteen zeros lead from the state letter to the thread count of 1, and the record stops at
    // the resident size, so the parser must not require a later field.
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
  // The name is cut to its first 15 characters, and the cut does not make the record fail.
  EXPECT_STREQ(psi.pr_fname, "kworker/u8:0-ev");
}

TEST(PsinfoParse, CommandLineBlanksCutAndEmpty) {
  psinfo_t psi{};
  // Only the last call below, with an empty command line, falls back to this name.
  strcpy(psi.pr_fname, "short");
  // The literal is split because "\0100" would be read as an octal escape. sizeof counts the
  // closing null too, as the kernel ends the last argument with one, and it must not become a
  // trailing blank.
  const char args[] = "sleep\0" "100";
  kvr_fill_psargs(args, sizeof(args), &psi);
  EXPECT_STREQ(psi.pr_psargs, "sleep 100");
  const char title[] = "listener [waiting]\0\0\0\0";
  kvr_fill_psargs(title, sizeof(title), &psi);
  EXPECT_STREQ(psi.pr_psargs, "listener [waiting]");
  std::string longer(200, 'a');
  kvr_fill_psargs(longer.data(), longer.size(), &psi);
  // 200 characters are cut to 79.
  EXPECT_EQ(std::string(psi.pr_psargs), std::string(79, 'a'));
  kvr_fill_psargs("", 0, &psi);
  EXPECT_STREQ(psi.pr_psargs, "short");
}

TEST(PsinfoParse, CommandLineCutKeepsTheBlanksOfItsArguments) {
  struct Case {
    std::string cmdline;
    std::string psargs;
  };
  const std::string a78(78, 'A'), a77(77, 'A');
  // Each null between arguments becomes one blank, and the cut at 79 characters comes after that:
  // 77 letters, an empty argument and "x" give 77 letters and two blanks. The explicit lengths
  // keep std::string from stopping at the first null.
  const Case cases[] = {
      // The 79th character is the blank before a further argument.
      {a78 + std::string("\0" "300\0", 5), a78 + " "},
      {a78 + std::string("\0\0" "x\0", 4), a78 + " "},
      {a77 + std::string("\0\0" "x\0", 4), a77 + "  "},
      // Empty arguments inside the list and first.
      {std::string("a\0\0" "b\0", 5), "a  b"},
      {std::string("\0" "300\0", 5), " 300"},
      // The end of the command line, or a title's padding, is no argument.
      {a78 + std::string(200, '\0'), a78},
  };
  // One record serves all cases, so each call must replace the whole text the previous one left.
  psinfo_t psi{};
  for (const auto &c : cases) {
    kvr_fill_psargs(c.cmdline.data(), c.cmdline.size(), &psi);
    EXPECT_EQ(std::string(psi.pr_psargs), c.psargs) << c.psargs;
  }
}

TEST(PsinfoParse, RealAndEffectiveIds) {
  // The first number of a line is the real id and the second the effective one, hence 1000 and 0
  // for the user.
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
  // Left uninitialized on purpose of the check: the fields compared below must all be set by the
  // read itself.
  psinfo_t psi;
  ASSERT_EQ(kvr_psinfo_read("4242", &psi), static_cast<ssize_t>(sizeof(psinfo_t)));
  EXPECT_EQ(sizeof(psinfo_t), 416u);
  EXPECT_STREQ(psi.pr_fname, "my (odd) name");
  EXPECT_STREQ(psi.pr_psargs, "my-prog --flag value with blank");
  EXPECT_EQ(psi.pr_uid, 1000u);
  EXPECT_EQ(psi.pr_euid, 0u);
  EXPECT_EQ(psi.pr_lwp.pr_state, SSLEEP);
  EXPECT_EQ(psi.pr_size, 10240u);
  // The fixture's 300 pages are scaled by this host's page size, so the expected figure is 1200
  // with 4096-byte pages and differs elsewhere.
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
  // Ports are hexadecimal, 1F90 being 8080. Row 2 has that port only on the remote side, row 3 has
  // an IPv6-length address, and row 4 breaks off before any port, so it must be passed over.
  const char table[] =
      "  sl  local_address rem_address   st\n"
      "   0: 0100007F:1F90 00000000:0000 0A 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 0\n"
      "   2: 0100007F:D431 0100007F:1F90 0A 0\n"
      "   3: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 0\n"
      "   4: garbage";
  // Rows 0 and 3 match; row 1 has the right port but state 01, which the next check counts.
  EXPECT_EQ(kvr_count_socket_lines(table, 8080, 0x0A), 2u);
  EXPECT_EQ(kvr_count_socket_lines(table, 8080, 0x01), 1u);
  EXPECT_EQ(kvr_count_socket_lines(table, 80, 0x0A), 0u);
  EXPECT_EQ(kvr_count_socket_lines("", 80, 0x0A), 0u);
}

using ListenTree = PlatformFixtureTree;

TEST_F(ListenTree, SumsIpv4AndIpv6TablesAndToleratesAMissingOne) {
  // 99 is none of the expected counts, so a call that returned 0 without storing a result would be
  // noticed.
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
  // With no table readable at all the call fails, instead of reporting a count of 0.
  EXPECT_EQ(kvr_listen_count(KVR_LISTEN_TCP, 80, &count), -1);
}

namespace {

// A socket of this test on loopback; port() is the port the kernel gave it.
class test_socket {
 public:
  // The port stays 0 in the address, which lets the kernel pick a free one. Failure of any step is
  // only recorded in bound_, so callers must check bound() before using the port.
  test_socket(int family, int type) : fd_(socket(family, type | SOCK_CLOEXEC, 0)), family_(family) {
    sockaddr_storage ss{};
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
    }
    // getsockname has to follow bind, as it writes the chosen port over the 0 in ss.
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
             getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
    if (bound_) addr_ = ss;
  }
  ~test_socket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  unsigned short port() const {
    return ntohs(family_ == AF_INET ? reinterpret_cast<const sockaddr_in *>(&addr_)->sin_port
                                    : reinterpret_cast<const sockaddr_in6 *>(&addr_)->sin6_port);
  }
  // The address length comes from this socket's family, so the peer must be of the same family. On
  // a datagram socket this only fixes the peer and sends nothing.
  bool connect_to(const test_socket &peer) const {
    return connect(fd_, reinterpret_cast<const sockaddr *>(&peer.addr_),
                   family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
  }

 private:
  int fd_;
  int family_;
  bool bound_ = false;
  sockaddr_storage addr_{};
};

uint64_t diag_count(kvr_listen_proto proto, kvr_listen_family family, unsigned short port) {
  kvr_fd_owner fd(kvr_listen_diag_open());
  uint64_t n = 99;
  // EXPECT is used since ASSERT cannot return from a function with a value; after a failure the
  // caller still compares whatever n holds.
  EXPECT_EQ(kvr_listen_count_diag(fd.get(), proto, family, port, &n), 0);
  return n;
}

uint64_t table_count(kvr_listen_proto proto, kvr_listen_family family, unsigned short port) {
  uint64_t n = 99;
  EXPECT_EQ(kvr_listen_count_table(proto, family, port, &n), 0);
  return n;
}

}  // namespace

// The socket diagnostics of this host against sockets of the test: only
// listening TCP and unconnected UDP sockets on the port count, in their own
// family, and the tables of /proc/net agree.
TEST(ListenDiag, CountsOnlyTheWantedStateOnThePortInItsFamily) {
  for (auto [family, fam] : {std::pair{AF_INET, KVR_LISTEN_IPV4}, std::pair{AF_INET6, KVR_LISTEN_IPV6}}) {
    test_socket listener(family, SOCK_STREAM);
    if (!listener.bound()) {
      // Only IPv6 may be absent; a failed IPv4 bind ends the test.
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // a host without IPv6
    }
    // Nothing calls accept: the kernel completes the client's connection within the backlog, which
    // leaves a second, established socket on the listener's port.
    ASSERT_EQ(listen(listener.fd(), 4), 0);
    test_socket client(family, SOCK_STREAM), udp(family, SOCK_DGRAM), udp_connected(family, SOCK_DGRAM);
    ASSERT_TRUE(client.bound() && udp.bound() && udp_connected.bound());
    ASSERT_TRUE(client.connect_to(listener));
    // Connecting takes this socket out of the unconnected state, so its row below expects 0.
    ASSERT_TRUE(udp_connected.connect_to(udp));
    kvr_listen_family other = fam == KVR_LISTEN_IPV4 ? KVR_LISTEN_IPV6 : KVR_LISTEN_IPV4;
    struct row {
      kvr_listen_proto proto;
      kvr_listen_family family;
      unsigned short port;
      uint64_t count;
    };
    const row rows[] = {
        {KVR_LISTEN_TCP, fam, listener.port(), 1},  // its accepted connection shares the port, not the state
        {KVR_LISTEN_TCP, other, listener.port(), 0},
        {KVR_LISTEN_TCP, fam, client.port(), 0},
        {KVR_LISTEN_TCP, fam, udp.port(), 0},
        {KVR_LISTEN_UDP, fam, udp.port(), 1},
        {KVR_LISTEN_UDP, fam, udp_connected.port(), 0},
        {KVR_LISTEN_UDP, fam, listener.port(), 0},
    };
    for (const row &r : rows) {
      EXPECT_EQ(diag_count(r.proto, r.family, r.port), r.count) << family << " " << r.proto << " " << r.port;
      EXPECT_EQ(table_count(r.proto, r.family, r.port), r.count) << family << " " << r.proto << " " << r.port;
    }
    // The port with its bytes swapped: whatever listens there, both means
    // see the same.
    unsigned short swapped = htons(listener.port());
    // On a little-endian host port 8080 would become 36895. If just one of the two means mixed up
    // the byte order, it would find the listener here and the counts would differ.
    EXPECT_EQ(diag_count(KVR_LISTEN_TCP, fam, swapped), table_count(KVR_LISTEN_TCP, fam, swapped)) << swapped;
  }
}
