// Kernel statistics layer: the parsers on literal texts, the chain and the
// records on the fixture tree tests/fixtures/kstat (each test on its own copy).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <cstring>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "kvrplatform/kstat.h"
#include "kvrplatform/kstat_source.h"

namespace {

// The list jumps from cpu1 to cpu3, so writing this text over a tree that had four processors
// takes cpu2 off line and leaves the other three in place. The line for cpu0 idles 1000 ticks,
// which HandlesInSuccessionReadAnew checks.
const char kStatCpus012[] =
    "cpu  1 2 3 4\n"
    "cpu0 100 10 200 1000 20 1 2 0 0 0\n"
    "cpu1 110 10 210 1100 30 2 3 1 0 0\n"
    "cpu3 5999999790 10 400 700 0 0 0 0 0 0\n"
    "intr 777 1 2\nctxt 5\nbtime 1700000000\n";

// Copies the names into strings, so the result can still be compared after an update has altered
// the chain.
std::vector<std::string> chain_names(kstat_ctl_t *kc) {
  std::vector<std::string> names;
  for (kstat_t *ksp = kc->kc_chain; ksp != nullptr; ksp = ksp->ks_next) names.emplace_back(ksp->ks_name);
  return names;
}

// Finds and reads one processor's record. The result points into the record's own data, so it must
// not outlive the handle. A changed chain is no failure here: the data still come back, and only
// the id stored in *id differs from the handle's.
const cpu_stat_t *read_cpu(kstat_ctl_t *kc, int instance, kid_t *id) {
  kstat_t *ksp = kstat_lookup(kc, "cpu_stat", instance, nullptr);
  // *id stays unset on this path, so callers have to test the returned pointer before they look at
  // the id.
  if (ksp == nullptr) return nullptr;
  *id = kstat_read(kc, ksp, nullptr);
  return *id == -1 ? nullptr : static_cast<const cpu_stat_t *>(ksp->ks_data);
}

// Closes the handle on every way out of a test, including the early return of a failed ASSERT. A
// unique_ptr does not call its deleter for a null pointer, so a failed kstat_open needs no special
// case.
struct closer {
  void operator()(kstat_ctl_t *kc) const { kstat_close(kc); }
};
using handle = std::unique_ptr<kstat_ctl_t, closer>;

}  // namespace

TEST(KstatParse, StatLines) {
  struct row {
    const char *text;
    std::vector<int> instances;
  };
  // A processor line counts with at least four numeric fields and an instance above those already
  // taken: in the row cpu1, cpu0, cpu1 only the first line survives. A bad line is skipped without
  // ending the parse.
  const row rows[] = {
      {"cpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 2 3 4\n", {0, 1}},  // an old kernel's four fields suffice
      {"cpu  1 2 3 4\ncpu2 1 2 3 4 5\n", {2}},                 // the summary line is no processor
      {"cpu0 1 2 3\ncpu1 1 2 3 4\n", {1}},                     // cut short
      {"cpu0 1 x 3 4\ncpux 1 2 3 4\ncpu-1 1 2 3 4\ncpu1 1 2 3 4", {1}},  // garbled, last line unterminated
      {"cpu1 1 2 3 4\ncpu0 1 2 3 4\ncpu1 1 2 3 4\n", {1}},     // out of order or repeated
      {"", {}},
  };
  for (const row &r : rows) {
    kvr_proc_stat st;
    kvr_kstat_parse_stat(r.text, &st);
    std::vector<int> got;
    for (const kvr_cpu_ticks &c : st.cpus) got.push_back(c.instance);
    EXPECT_EQ(got, r.instances) << r.text;
  }
}

// The fields run from 1 to 10 so that each expected sum shows which columns went into it. User
// time is 1 + 2 = 3 and kernel time 3 + 6 + 7 + 8 = 24. The last two columns, 9 and 10, enter no
// sum: Linux already includes guest time in the user and nice columns.
TEST(KstatParse, StatFoldsStatesAndSystemLines) {
  kvr_proc_stat st;
  kvr_kstat_parse_stat("cpu0 1 2 3 4 5 6 7 8 9 10\nintr 42 1 2 3\nctxt 99\nbtime 12x\n", &st);
  ASSERT_EQ(st.cpus.size(), 1u);
  const uint64_t *t = st.cpus[0].ticks;
  EXPECT_EQ(t[CPU_IDLE], 4u);
  EXPECT_EQ(t[CPU_USER], 1u + 2u);
  EXPECT_EQ(t[CPU_KERNEL], 3u + 6u + 7u + 8u);
  EXPECT_EQ(t[CPU_WAIT], 5u);
  EXPECT_TRUE(st.has_intr);
  // Only the first number after intr is kept; it is the total, and the numbers behind it are
  // counts of single interrupts.
  EXPECT_EQ(st.intr, 42u);
  EXPECT_EQ(st.ctxt, 99u);
  // A number with trailing letters makes the whole value absent, rather than reading as 12.
  EXPECT_FALSE(st.has_btime);
}

TEST(KstatParse, DiskstatsAndModules) {
  // Only sda survives: sda1 stops after three counters, sdb has a major number that is no number,
  // and the seventh counter of sdc is negative. Sectors read are the third value after the name
  // and sectors written the seventh.
  std::vector<kvr_diskstat> disks;
  kvr_kstat_parse_diskstats(" 8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n 8 1 sda1 1 2 3\n x 0 sdb 1 2 3 4 5 6 7\n"
                            " 8 16 sdc 1 2 3 4 5 6 -7\n",
                            &disks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sda");
  EXPECT_EQ(disks[0].sectors_read, 3u);
  EXPECT_EQ(disks[0].sectors_written, 7u);

  // For sd, vd and xvd disks the drive letters are dropped along with any partition number, so
  // sdab1 gives sd. The other names keep the letters before the first digit or dash, and a name
  // that starts with a digit falls back to disk.
  const std::pair<const char *, const char *> modules[] = {
      {"sda", "sd"},       {"sdab1", "sd"}, {"vda", "vd"}, {"xvdb", "xvd"},   {"nvme0n1", "nvme"},
      {"mmcblk0p1", "mmcblk"}, {"dm-0", "dm"}, {"loop7", "loop"}, {"sr0", "sr"}, {"0weird", "disk"},
  };
  for (auto [device, module] : modules) EXPECT_EQ(kvr_kstat_disk_module(device), module) << device;
}

// Only lines that begin with the name, blanks aside, are counters; a
// counter that does not parse reads 0, and the last line of a name counts.
TEST(KstatParse, VmstatSwapLines) {
  struct row {
    const char *text;
    uint64_t in, out;
  };
  // The number 18446744073709551616 is 2^64, one more than a uint64_t holds, so it reads 0 instead
  // of wrapping. In the row after it the second pswpout does not parse, yet it still replaces the
  // earlier 3 with 0.
  const row rows[] = {
      {"pgpgout 9\npswpin 3\npswpout 4\nzswpin 8\n", 3, 4},
      {" \tpswpin 5\npswpout 6", 5, 6},                    // leading blanks, last line unterminated
      {"xpswp pswpin 7\nnr_pswpin 1\npswpins 2\n", 0, 0},  // not at a line's start, or another name
      {"w\nwpswpin 3\npswpout 4\npsw", 0, 4},
      {"pswpin x\npswpout 18446744073709551616\n", 0, 0},
      {"pswpin 1\npswpin 2\npswpout 3\npswpout -\n", 2, 0},
      {"", 0, 0},
  };
  for (const row &r : rows) {
    // Starting at 99 proves that the parser stores a 0 itself where a counter is missing, even for
    // an empty text.
    uint64_t in = 99, out = 99;
    kvr_kstat_parse_vmstat(r.text, &in, &out);
    EXPECT_EQ(in, r.in) << r.text;
    EXPECT_EQ(out, r.out) << r.text;
  }
}

TEST(KstatParse, Numbers) {
  // The whole text must be one unsigned decimal number, with blanks or a newline allowed around
  // it. A second number, a sign, a trailing letter or a value of 2^64 makes the parse fail.
  const std::pair<const char *, bool> rows[] = {
      {"42\n", true}, {" 7 ", true}, {"", false}, {"\n", false}, {"-1", false}, {"1 2", false},
      {"18446744073709551616", false}, {"12a", false},
  };
  for (auto [text, ok] : rows) {
    uint64_t v = 0;
    EXPECT_EQ(kvr_kstat_parse_uint(text, &v), ok) << text;
  }
}

TEST(Kstat, ChainHoldsEveryRecordInOrder) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  // The id must be positive because kstat_chain_update returns 0 for no change and -1 for failure.
  EXPECT_GT(kc->kc_chain_id, 0);
  // Processors come first, then the two system records, the disks and last the interfaces. The
  // interfaces are not sorted by name, since lo stands before eth0.
  std::vector<std::string> want = {"cpu_stat0", "cpu_stat1", "cpu_stat2", "cpu_stat3", "system_misc", "var",
                                   "loop0",     "zram0",     "sda",       "sda1",      "vda",         "nvme0n1",
                                   "dm-0",      "lo",        "eth0"};
  EXPECT_EQ(chain_names(kc.get()), want);

  struct row {
    const char *name, *module, *ks_class;
    int instance;
    unsigned char type;
  };
  // Disk instances count the devices of one module in order, partitions included: sda is 0 and
  // sda1 is 1 within sd, while vda starts again at 0 within vd. An interface bears its index
  // instead, so eth0 is 2.
  const row rows[] = {
      {"cpu_stat2", "cpu_stat", "misc", 2, KSTAT_TYPE_RAW}, {"system_misc", "unix", "misc", 0, KSTAT_TYPE_NAMED},
      {"var", "unix", "misc", 0, KSTAT_TYPE_RAW},           {"loop0", "loop", "loop", 0, KSTAT_TYPE_IO},
      {"zram0", "zram", "ram", 0, KSTAT_TYPE_IO},           {"sda", "sd", "disk", 0, KSTAT_TYPE_IO},
      {"sda1", "sd", "partition", 1, KSTAT_TYPE_IO},        {"vda", "vd", "disk", 0, KSTAT_TYPE_IO},
      {"eth0", "link", "net", 2, KSTAT_TYPE_NAMED},
  };
  for (const row &r : rows) {
    // A null module and an instance of -1 match anything, which leaves the name alone to decide.
    kstat_t *ksp = kstat_lookup(kc.get(), nullptr, -1, r.name);
    ASSERT_NE(ksp, nullptr) << r.name;
    EXPECT_STREQ(ksp->ks_module, r.module) << r.name;
    EXPECT_STREQ(ksp->ks_class, r.ks_class) << r.name;
    EXPECT_EQ(ksp->ks_instance, r.instance) << r.name;
    EXPECT_EQ(ksp->ks_type, r.type) << r.name;
  }
  // Each key that is given must match: instance 4 lies just past the last processor, and var
  // exists in unix but only as instance 0.
  EXPECT_EQ(kstat_lookup(kc.get(), "cpu_stat", 4, nullptr), nullptr);
  EXPECT_EQ(kstat_lookup(kc.get(), "unix", 1, "var"), nullptr);
}

// The disks and interfaces are learnt when first needed; whatever a request
// looks up first, a walk along the chain then sees every record in chain
// order, the record found among them, and an update sees no change.
TEST(Kstat, FirstLookupAndWalkSeeOneChain) {
  const std::vector<std::string> want = {"cpu_stat0", "cpu_stat1", "cpu_stat2", "cpu_stat3", "system_misc", "var",
                                         "loop0",     "zram0",     "sda",       "sda1",      "vda",         "nvme0n1",
                                         "dm-0",      "lo",        "eth0"};
  struct row {
    const char *module, *name;
  };
  const row rows[] = {{"unix", "var"}, {nullptr, "sda"}, {"sd", "sda1"}, {"link", "lo"}, {nullptr, "eth0"},
                      {"cpu_stat", nullptr}, {"nosuch", nullptr}};
  // Each row needs a handle of its own, since a lookup or a walk leaves the handle with parts
  // already learnt and the next row's lookup would no longer be the first.
  for (const row &r : rows) {
    fixture_tree tree("kstat");
    handle kc(kstat_open());
    ASSERT_NE(kc, nullptr);
    kstat_t *found = kstat_lookup(kc.get(), r.module, -1, r.name);
    EXPECT_EQ(found == nullptr, r.name == nullptr && strcmp(r.module, "nosuch") == 0) << r.module;
    EXPECT_EQ(chain_names(kc.get()), want) << (r.name != nullptr ? r.name : r.module);
    // Starts out true when nothing was found, so that the row with the unknown module passes the
    // check below.
    bool in_chain = found == nullptr;
    for (kstat_t *ksp = kc->kc_chain; ksp != nullptr; ksp = ksp->ks_next) in_chain = in_chain || ksp == found;
    EXPECT_TRUE(in_chain) << (r.name != nullptr ? r.name : r.module);
    // Learning the disks and interfaces late must not count as a change of the chain.
    EXPECT_EQ(kstat_chain_update(kc.get()), 0);
    EXPECT_EQ(chain_names(kc.get()), want);
  }
}

TEST(Kstat, ProcessorRecordsAre64BitAndCarrySystemCountersOnce) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kid_t id;
  const cpu_stat_t *c0 = read_cpu(kc.get(), 0, &id);
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(id, kc->kc_chain_id);
  EXPECT_EQ(c0->cpu_sysinfo.cpu[CPU_USER], 110u);
  EXPECT_EQ(c0->cpu_sysinfo.cpu[CPU_KERNEL], 203u);
  EXPECT_EQ(c0->cpu_sysinfo.cpu[CPU_IDLE], 1000u);
  EXPECT_EQ(c0->cpu_sysinfo.cpu[CPU_WAIT], 20u);
  // The context switches, interrupts and swap counts belong to the whole system. cpu0 carries them
  // and cpu3 below shows 0, so a caller that sums over the processors does not count them several
  // times.
  EXPECT_EQ(c0->cpu_sysinfo.pswitch, 987654321u);
  EXPECT_EQ(c0->cpu_sysinfo.intr, 123456u);
  EXPECT_EQ(c0->cpu_vminfo.swapin, 12u);
  EXPECT_EQ(c0->cpu_vminfo.pgswapout, 34u);

  const cpu_stat_t *c3 = read_cpu(kc.get(), 3, &id);
  ASSERT_NE(c3, nullptr);
  // The value is above 4294967295, so it would be cut if any step on the way held it in 32 bits.
  EXPECT_EQ(c3->cpu_sysinfo.cpu[CPU_USER], 6000000000u);
  EXPECT_EQ(c3->cpu_sysinfo.pswitch, 0u);
  EXPECT_EQ(c3->cpu_vminfo.swapin, 0u);
}

TEST(Kstat, EveryReadOfARecordSeesTheFileAnew) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kid_t id;
  // The first read after the open uses the open's snapshot, the next one the file.
  ASSERT_NE(read_cpu(kc.get(), 1, &id), nullptr);
  // The same four processors stay listed, so the chain is unchanged and only the ticks can tell an
  // old snapshot from a new read.
  tree.write("proc/stat", "cpu0 1 0 0 1\ncpu1 5 0 0 1\ncpu2 1 0 0 1\ncpu3 1 0 0 1\n");
  const cpu_stat_t *c1 = read_cpu(kc.get(), 1, &id);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->cpu_sysinfo.cpu[CPU_USER], 5u);
}

TEST(Kstat, ProcessorOffLineChangesTheChain) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kid_t first = kc->kc_chain_id;
  // This pointer is kept across the change below, to show what reading a record does once its
  // processor has gone but the chain has not yet been updated.
  kstat_t *cpu2 = kstat_lookup(kc.get(), "cpu_stat", 2, nullptr);
  ASSERT_NE(cpu2, nullptr);
  ASSERT_EQ(kstat_read(kc.get(), cpu2, nullptr), first);
  EXPECT_EQ(kstat_chain_update(kc.get()), 0);
  kid_t id;
  // A read uses the snapshot of the last update once; the next reads the file.
  ASSERT_NE(read_cpu(kc.get(), 0, &id), nullptr);
  ASSERT_EQ(kstat_read(kc.get(), cpu2, nullptr), first);

  tree.write("proc/stat", kStatCpus012);
  // The record is still in the chain but has no line in the file any more, so its read fails. The
  // read of cpu0 that follows succeeds and reports the change through a different id.
  EXPECT_EQ(kstat_read(kc.get(), cpu2, nullptr), -1);
  ASSERT_NE(read_cpu(kc.get(), 0, &id), nullptr);
  EXPECT_NE(id, first);
  // Looked up before the update, so that the address can be compared after it.
  kstat_t *cpu0 = kstat_lookup(kc.get(), "cpu_stat", 0, nullptr);

  kid_t second = kstat_chain_update(kc.get());
  EXPECT_GT(second, first);
  EXPECT_EQ(kc->kc_chain_id, second);
  EXPECT_EQ(kstat_lookup(kc.get(), "cpu_stat", 2, nullptr), nullptr);
  EXPECT_EQ(kstat_lookup(kc.get(), "cpu_stat", 0, nullptr), cpu0);  // records that remain keep their address
  EXPECT_EQ(kstat_read(kc.get(), cpu0, nullptr), second);

  std::filesystem::copy_file(std::string(KVR_FIXTURES) + "/kstat/proc/stat", tree.dir() + "/proc/stat",
                             std::filesystem::copy_options::overwrite_existing);
  // The processors are the same as at the start, yet the id goes on rising instead of returning to
  // the first one. A caller that compares ids therefore notices that cpu2 went and came back.
  kid_t third = kstat_chain_update(kc.get());
  EXPECT_GT(third, second);
  ASSERT_NE(read_cpu(kc.get(), 2, &id), nullptr);
  EXPECT_EQ(id, third);
}

// Each request opens and closes a handle of its own; one handle after
// another must read the sources anew and hold the records of the set it
// learnt, whether the set stayed or changed in between.
TEST(Kstat, HandlesInSuccessionReadAnew) {
  fixture_tree tree("kstat");
  struct step {
    const char *stat;
    const char *diskstats;
    std::vector<std::string> names;
    uint64_t cpu0_idle, sda_reads;
  };
  // The first step uses the fixture as it is, the second keeps the processors but drops most
  // disks, and the third also loses cpu2 and sda1. The idle ticks and the reads of sda differ
  // between neighbouring steps, so a value left over from the previous handle shows.
  const step steps[] = {
      {nullptr, nullptr,
       {"cpu_stat0", "cpu_stat1", "cpu_stat2", "cpu_stat3", "system_misc", "var", "loop0", "zram0", "sda", "sda1",
        "vda", "nvme0n1", "dm-0", "lo", "eth0"},
       1000, 1000},
      {"cpu0 1 2 3 4000\ncpu1 1 2 3 4\ncpu2 1 2 3 4\ncpu3 1 2 3 4\nbtime 5\n",
       "   8       0 sda 1001 0 8 0 2 0 16 0 0 0 0\n   8       1 sda1 1 0 8 0 2 0 16 0 0 0 0\n",
       {"cpu_stat0", "cpu_stat1", "cpu_stat2", "cpu_stat3", "system_misc", "var", "sda", "sda1", "lo", "eth0"}, 4000,
       1001},
      {kStatCpus012, "   8       0 sda 1002 0 8 0 2 0 16 0 0 0 0\n",
       {"cpu_stat0", "cpu_stat1", "cpu_stat3", "system_misc", "var", "sda", "lo", "eth0"}, 1000, 1002},
  };
  for (const step &s : steps) {
    if (s.stat != nullptr) tree.write("proc/stat", s.stat);
    if (s.diskstats != nullptr) tree.write("proc/diskstats", s.diskstats);
    handle kc(kstat_open());
    ASSERT_NE(kc, nullptr);
    kid_t id;
    const cpu_stat_t *c0 = read_cpu(kc.get(), 0, &id);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->cpu_sysinfo.cpu[CPU_IDLE], s.cpu0_idle) << s.cpu0_idle;
    kstat_t *sda = kstat_lookup(kc.get(), nullptr, -1, "sda");
    ASSERT_NE(sda, nullptr);
    ASSERT_NE(kstat_read(kc.get(), sda, nullptr), -1);
    EXPECT_EQ(static_cast<const kstat_io_t *>(sda->ks_data)->reads, s.sda_reads);
    EXPECT_EQ(chain_names(kc.get()), s.names) << s.sda_reads;
  }
}

TEST(Kstat, DiskAndInterfaceAppearingChangesTheChain) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kstat_t *sda = kstat_lookup(kc.get(), nullptr, -1, "sda");
  ASSERT_NE(sda, nullptr);
  // Uses up the snapshot taken when the disks were learnt, so that the read after the rewrite goes
  // to the file.
  ASSERT_EQ(kstat_read(kc.get(), sda, nullptr), kc->kc_chain_id);
  tree.write("proc/diskstats", " 8 0 sda 1 2 3 4 5 6 7\n 8 16 sdb 1 2 3 4 5 6 7\n");
  // The read still delivers data, but its id is one above the handle's, which tells the caller
  // that an update is due.
  EXPECT_EQ(kstat_read(kc.get(), sda, nullptr), kc->kc_chain_id + 1);
  kid_t id = kstat_chain_update(kc.get());
  EXPECT_GT(id, 0);
  // With sda1 gone from the list, sdb is the second device of module sd and gets instance 1.
  EXPECT_NE(kstat_lookup(kc.get(), "sd", 1, "sdb"), nullptr);
  EXPECT_EQ(kstat_lookup(kc.get(), nullptr, -1, "vda"), nullptr);

  // A new directory with an ifindex is enough for an interface to appear, and the 3 in that file
  // becomes its instance.
  tree.write("sys/class/net/eth1/ifindex", "3\n");
  tree.write("sys/class/net/eth1/statistics/rx_bytes", "1\n");
  EXPECT_GT(kstat_chain_update(kc.get()), id);
  EXPECT_NE(kstat_lookup(kc.get(), "link", 3, "eth1"), nullptr);
}

// A source that arrives in pieces (as the kernel's texts of many records
// do, a page at a time) is read to its end: here /proc/stat is a pipe whose
// second piece names cpu2 and cpu3.
// Either walk may come first: each part is learnt and linked on its own,
// whether or not the parts before it in the chain are.
TEST(Kstat, WalksOfOneKindYieldThatKindInChainOrder) {
  fixture_tree tree("kstat");
  // A fresh handle for each order, so that the walk that comes first really finds nothing learnt.
  for (bool disks_first : {false, true}) {
    handle kc(kstat_open());
    ASSERT_NE(kc, nullptr);
    std::vector<std::string> cpus, disks;
    auto walk_cpus = [&] {
      // kvr_kstat_next_alike returns null after the last record of the kind, where ks_next would
      // go on into the system records.
      for (kstat_t *ksp = kvr_kstat_first_cpu(kc.get()); ksp != nullptr; ksp = kvr_kstat_next_alike(ksp))
        cpus.emplace_back(ksp->ks_name);
    };
    auto walk_disks = [&] {
      for (kstat_t *ksp = kvr_kstat_first_disk(kc.get()); ksp != nullptr; ksp = kvr_kstat_next_alike(ksp))
        disks.emplace_back(ksp->ks_name);
    };
    if (disks_first) walk_disks();
    walk_cpus();
    if (!disks_first) walk_disks();
    EXPECT_EQ(cpus, (std::vector<std::string>{"cpu_stat0", "cpu_stat1", "cpu_stat2", "cpu_stat3"})) << disks_first;
    EXPECT_EQ(disks, (std::vector<std::string>{"loop0", "zram0", "sda", "sda1", "vda", "nvme0n1", "dm-0"}))
        << disks_first;
    // The interfaces, not learnt by either walk, still follow in the chain.
    EXPECT_EQ(chain_names(kc.get()).back(), "eth0");
  }

  // All three sources have to change: an on-line list left in place would still name processors.
  // /proc/stat keeps a line without processors, so that the open succeeds with an empty set.
  tree.write("proc/diskstats", "");
  tree.remove("sys/devices/system/cpu/online");
  tree.write("proc/stat", "btime 5\n");
  handle empty(kstat_open());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(kvr_kstat_first_cpu(empty.get()), nullptr);
  EXPECT_EQ(kvr_kstat_first_disk(empty.get()), nullptr);
}

TEST(Kstat, SourceDeliveredInPiecesIsReadWhole) {
  fixture_tree tree("kstat");
  std::string stat = tree.dir() + "/proc/stat";
  // mkfifo fails on a path that exists, so the copied file has to go first.
  std::filesystem::remove(stat);
  ASSERT_EQ(mkfifo(stat.c_str(), 0600), 0);
  // A reader that stops early must fail the test, not end it by SIGPIPE.
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // Opening a pipe for writing blocks until a reader opens it, so the writer needs a thread of its
  // own while kstat_open reads here. The flush and the pause make the two pieces arrive apart.
  std::thread writer([&stat] {
    std::ofstream out(stat);
    out << "cpu0 1 0 0 1\ncpu1 1 0 0 1\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out << "cpu2 1 0 0 1\ncpu3 1 0 0 1\nbtime 5\n";
  });
  handle kc(kstat_open());
  // The join comes before any ASSERT, because returning with a thread still joinable would end the
  // whole process. The signal handler is put back only once the writer can no longer write.
  writer.join();
  signal(SIGPIPE, old_pipe);
  ASSERT_NE(kc, nullptr);
  EXPECT_NE(kstat_lookup(kc.get(), "cpu_stat", 3, nullptr), nullptr);
}

TEST(Kstat, SystemRecords) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kstat_t *misc = kstat_lookup(kc.get(), "unix", 0, "system_misc");
  ASSERT_NE(misc, nullptr);
  ASSERT_NE(kstat_read(kc.get(), misc, nullptr), -1);
  auto *boot = static_cast<kstat_named_t *>(kstat_data_lookup(misc, "boot_time"));
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->value.ui64, 1700000000u);
  auto *ncpus = static_cast<kstat_named_t *>(kstat_data_lookup(misc, "ncpus"));
  ASSERT_NE(ncpus, nullptr);
  EXPECT_EQ(ncpus->value.ui32, 4u);
  EXPECT_EQ(kstat_data_lookup(misc, "nothing"), nullptr);

  kstat_t *v = kstat_lookup(kc.get(), "unix", 0, "var");
  var data{};
  // Here the read fills the caller's own buffer, whereas the other reads pass null and use the
  // record's ks_data.
  ASSERT_NE(kstat_read(kc.get(), v, &data), -1);
  EXPECT_EQ(data.v_proc, 4194304);
  EXPECT_EQ(kstat_data_lookup(v, "v_proc"), nullptr);  // raw records have no named values
}

TEST(Kstat, DiskRecords) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kstat_t *sda = kstat_lookup(kc.get(), nullptr, -1, "sda");
  kstat_io_t io{};
  ASSERT_NE(kstat_read(kc.get(), sda, &io), -1);
  EXPECT_EQ(io.reads, 1000u);
  // Bytes are sectors times 512, and the product must be formed in 64 bits: 6000000000 sectors
  // give 3072000000000 bytes.
  EXPECT_EQ(io.nread, 6000000000ull * 512);
  EXPECT_EQ(io.writes, 400u);
  EXPECT_EQ(io.nwritten, 8000u * 512);
}

TEST(Kstat, InterfaceRecords) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  kstat_t *eth0 = kstat_lookup(kc.get(), nullptr, -1, "eth0");
  ASSERT_NE(kstat_read(kc.get(), eth0, nullptr), -1);
  EXPECT_EQ(eth0->ks_ndata, 11u);
  // Looks the value up afresh on each call, as a later read may drop values from the record. It
  // returns null for a name the record lacks.
  auto value = [&](const char *name) { return static_cast<kstat_named_t *>(kstat_data_lookup(eth0, name)); };
  // The counter is 2^32 + 100, so the 64-bit value keeps all of it while the 32-bit rbytes below
  // is left with 100.
  EXPECT_EQ(value("rbytes64")->value.ui64, 4294967396u);
  EXPECT_EQ(value("rbytes")->value.ui32, 100u);  // the low 32 bits
  EXPECT_EQ(value("ipackets")->value.ui32, 1u);
  EXPECT_EQ(value("ierrors")->value.ui32, 3u);
  EXPECT_EQ(value("collisions")->value.ui32, 2u);
  EXPECT_EQ(value("ierrors64"), nullptr);

  // A missing counter file takes away both the 32-bit and the 64-bit value made from it, rather
  // than leaving them at 0, and the read of the other counters still succeeds. Only when the
  // interface's whole directory goes does the read fail.
  tree.remove("sys/class/net/eth0/statistics/tx_bytes");
  ASSERT_NE(kstat_read(kc.get(), eth0, nullptr), -1);
  EXPECT_EQ(value("obytes64"), nullptr);
  EXPECT_EQ(value("obytes"), nullptr);
  EXPECT_NE(value("opackets64"), nullptr);

  tree.remove("sys/class/net/eth0");
  EXPECT_EQ(kstat_read(kc.get(), eth0, nullptr), -1);
}

TEST(Kstat, BrokenSources) {
  fixture_tree tree("kstat");
  {
    // The file can be read but holds no usable line: cpu0 has two fields and btime has no number.
    // The open still succeeds, and the failure shows only when the system records are read.
    tree.write("proc/stat", "cpu0 1 2\nbtime\ngarbage \x01\x02\n");
    tree.write("proc/diskstats", "");
    tree.write("proc/sys/kernel/pid_max", "lots\n");
    handle kc(kstat_open());
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(kstat_lookup(kc.get(), "cpu_stat", -1, nullptr), nullptr);
    EXPECT_EQ(kstat_lookup(kc.get(), nullptr, -1, "sda"), nullptr);
    EXPECT_EQ(kstat_read(kc.get(), kstat_lookup(kc.get(), "unix", 0, "system_misc"), nullptr), -1);
    EXPECT_EQ(kstat_read(kc.get(), kstat_lookup(kc.get(), "unix", 0, "var"), nullptr), -1);

    tree.remove("proc/stat");
    EXPECT_EQ(kstat_chain_update(kc.get()), -1);
  }
  // The block above has closed its handle, so this open starts without one. It fails because
  // /proc/stat is gone, whereas ProcessorListAloneOpensTheChain shows that an on-line list would
  // be enough.
  EXPECT_EQ(kstat_open(), nullptr);
}

TEST(KstatParse, ProcessorLists) {
  struct row {
    const char *text;
    bool ok;
    std::vector<int> cpus;
  };
  // Items must rise from left to right, and one bad item rejects the whole list: 0,2-3,7 gives 0,
  // 2, 3 and 7, but 2,1 and the backward range 3-1 fail. An empty list is a failure too, not a set
  // of no processors.
  const row rows[] = {
      {"0-3\n", true, {0, 1, 2, 3}},
      {"0,2-3,7\n", true, {0, 2, 3, 7}},
      {"5", true, {5}},
      {"\n", false, {}},
      {"3-1\n", false, {}},
      {"0-x\n", false, {}},
      {"2,1\n", false, {}},  // out of order
      {"0,,1\n", false, {}},
      {"-1\n", false, {}},
  };
  for (const row &r : rows) {
    std::vector<int> cpus;
    EXPECT_EQ(kvr_kstat_parse_cpu_list(r.text, &cpus), r.ok) << r.text;
    // The vector is compared only after a success; nothing is promised about its content after a
    // failure.
    if (r.ok) {
      EXPECT_EQ(cpus, r.cpus) << r.text;
    }
  }
}

// Where /sys lists the processors on line, the chain takes them from there
// and /proc/stat is read only for data. A /proc/stat that shows another set
// reports a changed chain, and the handle then follows /proc/stat, so that
// a list that disagrees with it for good cannot make every read report a
// change.
TEST(Kstat, OnlineListNamesTheProcessors) {
  fixture_tree tree("kstat");
  tree.write("sys/devices/system/cpu/online", "0-1,3\n");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  std::vector<std::string> names = chain_names(kc.get());
  // The fourth name matters as much as the first three: system_misc right after cpu_stat3 shows
  // that no further processor was added.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"cpu_stat0", "cpu_stat1", "cpu_stat3", "system_misc"}));
  kid_t id;
  const cpu_stat_t *c3 = read_cpu(kc.get(), 3, &id);
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ(c3->cpu_sysinfo.cpu[CPU_USER], 6000000000u);
  EXPECT_NE(id, kc->kc_chain_id);  // /proc/stat also has cpu2

  kid_t updated = kstat_chain_update(kc.get());
  EXPECT_GT(updated, 0);
  ASSERT_NE(read_cpu(kc.get(), 2, &id), nullptr);
  EXPECT_EQ(id, updated);
  // The list still lacks cpu2, yet no change is reported, because the handle now compares
  // /proc/stat with its chain.
  EXPECT_EQ(kstat_chain_update(kc.get()), 0);

  tree.write("proc/stat", kStatCpus012);
  EXPECT_GT(kstat_chain_update(kc.get()), updated);
  EXPECT_EQ(kstat_lookup(kc.get(), "cpu_stat", 2, nullptr), nullptr);
}

TEST(Kstat, ProcessorListAloneOpensTheChain) {
  fixture_tree tree("kstat");
  tree.write("sys/devices/system/cpu/online", "0-3\n");
  tree.remove("proc/stat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  EXPECT_NE(kstat_lookup(kc.get(), "cpu_stat", 3, nullptr), nullptr);
  kid_t id;
  // The record exists by virtue of the list, but its ticks come from /proc/stat, so the read
  // fails. The update after it reports no change and no error, as the list still names the same
  // processors.
  EXPECT_EQ(read_cpu(kc.get(), 0, &id), nullptr);
  EXPECT_EQ(kstat_chain_update(kc.get()), 0);
}

TEST(Kstat, HandleWithoutSwapCountersLeavesThemZero) {
  fixture_tree tree("kstat");
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  // Called before the first read, so the swap counters are never filled in. Without it the same
  // record gives 12 and 34, as ProcessorRecordsAre64BitAndCarrySystemCountersOnce expects, while
  // the context switches must still arrive.
  kvr_kstat_omit_swap(kc.get());
  kid_t id;
  const cpu_stat_t *c0 = read_cpu(kc.get(), 0, &id);
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(c0->cpu_sysinfo.pswitch, 987654321u);
  EXPECT_EQ(c0->cpu_vminfo.swapin, 0u);
  EXPECT_EQ(c0->cpu_vminfo.pgswapout, 0u);
}

// On the host itself the interface records bear the kernel's indexes.
TEST(Kstat, HostInterfacesBearTheKernelsIndexes) {
  // No fixture_tree is made here, so the handle reads the running system and if_nametoindex can
  // serve as an independent answer.
  handle kc(kstat_open());
  ASSERT_NE(kc, nullptr);
  int nets = 0;
  for (kstat_t *ksp = kc->kc_chain; ksp != nullptr; ksp = ksp->ks_next) {
    if (strcmp(ksp->ks_module, "link") != 0) continue;
    nets++;
    EXPECT_EQ(static_cast<unsigned>(ksp->ks_instance), if_nametoindex(ksp->ks_name)) << ksp->ks_name;
  }
  // Without this check the loop would pass on a chain that holds no interfaces at all.
  EXPECT_GT(nets, 0);
  EXPECT_NE(kstat_lookup(kc.get(), "link", static_cast<int>(if_nametoindex("lo")), "lo"), nullptr);
}
