// The kernel's own sources on this host against the files they replace: the
// interface counters of the routing netlink against the statistics
// directories of /sys/class/net (on lo and on a veth pair in a network
// namespace of the test's own, before and after traffic), the boot time of
// the clocks against /proc/stat's btime, and the classes of the disk records
// against /sys/block.
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "kvrplatform/kstat.h"
#include "kvrplatform/kstat_source.h"

namespace {

constexpr int kSkip = 77;
constexpr int kPackets = 40;

struct closer {
  void operator()(kstat_ctl_t *kc) const { kstat_close(kc); }
};
using handle = std::unique_ptr<kstat_ctl_t, closer>;

std::string describe(const kstat_named_t *kn, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    uint64_t v = kn[i].data_type == KSTAT_DATA_UINT64 ? kn[i].value.ui64 : kn[i].value.ui32;
    out += std::string(kn[i].name) + "=" + std::to_string(v) + " ";
  }
  return out;
}

// Both sources of one interface's record; an empty text when they agree,
// else what each gave. `min_packets`: what each direction must have counted.
std::string compare_sources(const char *name, uint64_t min_packets) {
  kvr_kstat_state st;
  std::vector<kstat_named_t> link(kvr_kstat_net_values()), sysfs(kvr_kstat_net_values());
  int nl = kvr_kstat_net_from_link(name, link.data());
  int ns = kvr_kstat_net_from_sysfs(&st, name, sysfs.data());
  std::string texts = std::string(name) + ": netlink " + describe(link.data(), nl) + "/ sysfs " +
                      describe(sysfs.data(), ns);
  if (nl != static_cast<int>(kvr_kstat_net_values()) || nl != ns) return texts;
  for (int i = 0; i < nl; i++)
    if (strcmp(link[i].name, sysfs[i].name) != 0 || link[i].data_type != sysfs[i].data_type ||
        link[i].value.ui64 != sysfs[i].value.ui64)
      return texts;
  for (const kstat_named_t &kn : link)
    if ((strcmp(kn.name, "ipackets64") == 0 || strcmp(kn.name, "opackets64") == 0) && kn.value.ui64 < min_packets)
      return texts + "(too few packets)";
  return "";
}

// Datagrams from lo to itself: each is one packet out and one in.
bool loopback_traffic() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
  char payload[600] = {};
  for (int i = 0; ok && i < kPackets; i++)
    ok = sendto(fd, payload, 10 + i * 13, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) > 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Raw frames of an experimental type out of `name`, which its veth peer
// receives; no address or neighbour lookup is involved.
bool frames_out_of(const char *name) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(name));
  to.sll_halen = ETH_ALEN;
  unsigned char frame[200] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xb5};
  bool ok = fd >= 0 && to.sll_ifindex > 0;
  for (int i = 0; ok && i < kPackets; i++)
    ok = sendto(fd, frame, 60 + i, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) > 0;
  if (fd >= 0) close(fd);
  return ok;
}

void write_file(const char *path, const char *text) {
  std::ofstream out(path);
  out << text;
}

// In the child: a network namespace with a /sys of its own, so that
// /sys/class/net shows its interfaces; no IPv6, whose address set-up sends
// packets of its own at any moment.
bool own_namespace() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
    return false;
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  return true;
}

int report(const std::string &mismatch) {
  if (mismatch.empty()) return 0;
  fprintf(stderr, "%s\n", mismatch.c_str());
  return 1;
}

}  // namespace

TEST(LinkCounters, BothSourcesAgreeOnRealInterfacesBeforeAndAfterTraffic) {
  int r = run_in_child([] {
    if (!own_namespace()) return kSkip;
    if (system("ip link set lo up && ip link add kvrv0 type veth peer name kvrv1 && "
               "ip link set kvrv0 up && ip link set kvrv1 up") != 0)
      return 2;
    int bad = 0;
    for (const char *name : {"lo", "kvrv0", "kvrv1"}) bad += report(compare_sources(name, 0));
    if (!loopback_traffic() || !frames_out_of("kvrv0") || !frames_out_of("kvrv1")) return 3;
    for (const char *name : {"lo", "kvrv0", "kvrv1"}) bad += report(compare_sources(name, kPackets));
    return bad == 0 ? 0 : 4;
  });
  if (r == kSkip) GTEST_SKIP() << "no network namespace of our own here (needs root)";
  EXPECT_EQ(r, 0) << "2: ip failed, 3: traffic failed, 4: the sources differ (see above)";
}

// On the host a lookup by name asks the kernel for that interface alone; the
// record bears its index, reads its counters from that answer first and
// from the kernel again afterwards, leads on along the chain once the other
// interfaces are learnt, and reads as gone once the interface is.
TEST(LinkCounters, InterfaceFoundAloneOnTheHost) {
  int r = run_in_child([] {
    if (!own_namespace()) return kSkip;
    if (system("ip link add kvrv0 type veth peer name kvrv1") != 0) return 2;
    handle kc(kstat_open());
    if (kc == nullptr) return 3;
    kstat_t *ksp = kstat_lookup(kc.get(), nullptr, -1, "kvrv0");
    if (ksp == nullptr || strcmp(ksp->ks_module, "link") != 0 || ksp->ks_type != KSTAT_TYPE_NAMED ||
        ksp->ks_instance != static_cast<int>(if_nametoindex("kvrv0")))
      return 4;
    if (kstat_lookup(kc.get(), "link", ksp->ks_instance + 1000, "kvrv0") != nullptr ||
        kstat_lookup(kc.get(), nullptr, -1, "kvrnone") != nullptr)
      return 5;
    for (int read = 0; read < 2; read++) {
      if (kstat_read(kc.get(), ksp, nullptr) == -1 || ksp->ks_ndata != kvr_kstat_net_values()) return 6;
      if (kstat_data_lookup(ksp, "rbytes64") == nullptr) return 6;
    }
    // lo, found alone too, leads to the veth end of the next index.
    kstat_t *lo = kstat_lookup(kc.get(), nullptr, -1, "lo");
    kstat_t *next = lo != nullptr ? static_cast<kstat_t *>(lo->ks_next) : nullptr;
    unsigned second = std::min(if_nametoindex("kvrv0"), if_nametoindex("kvrv1"));
    if (next == nullptr || next->ks_instance != static_cast<int>(second)) return 7;
    if (system("ip link del kvrv0") != 0 || kstat_read(kc.get(), ksp, nullptr) != -1) return 8;
    return 0;
  });
  if (r == kSkip) GTEST_SKIP() << "no network namespace of our own here (needs root)";
  EXPECT_EQ(r, 0);
}

// A name that a block device bears still finds the disk record first.
TEST(LinkCounters, DiskNamesStillFindTheirDisks) {
  std::ifstream diskstats("/proc/diskstats");
  unsigned major, minor;
  std::string name;
  if (!(diskstats >> major >> minor >> name)) GTEST_SKIP() << "no disks here";
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kstat_t *ksp = kstat_lookup(kc.get(), nullptr, -1, name.c_str());
  ASSERT_NE(ksp, nullptr) << name;
  EXPECT_EQ(ksp->ks_type, KSTAT_TYPE_IO);
  EXPECT_EQ(kstat_lookup(kc.get(), nullptr, -1, "lo")->ks_type, KSTAT_TYPE_NAMED);
}

// A handle after another takes over the disk records without listing
// /sys/block again: each record still bears the class that /sys/block gives
// its device.
TEST(LinkCounters, DiskRecordsOfTheNextHandleKeepTheirClasses) {
  for (int n = 0; n < 2; n++) {
    SCOPED_TRACE(n == 0 ? "first handle" : "next handle");
    handle kc(kstat_open());
    ASSERT_NE(kc, nullptr);
    int disks = 0;
    for (kstat_t *ksp = kvr_kstat_first_disk(kc.get()); ksp != nullptr; ksp = kvr_kstat_next_alike(ksp), disks++) {
      std::string name = ksp->ks_name;
      std::string entry = name;
      std::replace(entry.begin(), entry.end(), '/', '!');
      bool whole = access(("/sys/block/" + entry).c_str(), F_OK) == 0;
      bool memory_or_loop = name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram");
      if (!memory_or_loop) {
        EXPECT_STREQ(ksp->ks_class, whole ? "disk" : "partition") << name;
      }
    }
    if (disks == 0) GTEST_SKIP() << "no disks here";
  }
}

TEST(BootTime, ClocksGiveProcStatsBtime) {
  std::ifstream stat("/proc/stat");
  uint64_t btime = 0;
  for (std::string key; stat >> key;)
    if (key == "btime") stat >> btime;
  ASSERT_GT(btime, 0u);
  uint64_t clocks = 0;
  ASSERT_TRUE(kvr_kstat_clock_boot_time(&clocks));
  EXPECT_EQ(clocks, btime);

  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kstat_t *misc = kstat_lookup(kc.get(), "unix", 0, "system_misc");
  ASSERT_NE(kstat_read(kc.get(), misc, nullptr), -1);
  EXPECT_EQ(static_cast<kstat_named_t *>(kstat_data_lookup(misc, "boot_time"))->value.ui64, btime);
  EXPECT_EQ(static_cast<kstat_named_t *>(kstat_data_lookup(misc, "ncpus"))->value.ui32,
            static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}
