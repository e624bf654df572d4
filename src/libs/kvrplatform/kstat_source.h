// Internals of the kernel statistics layer shared by its files: the parsers
// of the /proc and /sys texts (pure functions, tested on strings), the
// per-handle snapshots of the multi-record sources, and the readers that
// fill one record's data. Nothing here is shared between processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvrplatform/kstat.h"
#include "kvrplatform/link_stats.h"
#include "kvrplatform/text.h"

// A source larger than this is not a statistics file we understand.
constexpr size_t kvr_kstat_max_text = 16u << 20;

// The parts of the chain, in chain order, each learnt from its own sources:
// the fixed system records (at open), the processors, the disks and the
// interfaces (when a request first needs them). Under a test root the
// processors on line are learnt at open all the same, as a handle without
// them is refused there; see kvr_kstat_know_cpus.
enum kvr_kstat_part : int { KVR_PART_CPU, KVR_PART_SYSTEM, KVR_PART_DISK, KVR_PART_NET, KVR_PARTS };

// Which reader fills a record's data.
enum kvr_kstat_source : int {
  KVR_KS_CPU = 1,
  KVR_KS_SYSTEM_MISC,
  KVR_KS_VAR,
  KVR_KS_DISK,
  KVR_KS_NET,
};

// One "cpuN" line of /proc/stat, folded into the four processor states.
struct kvr_cpu_ticks {
  int instance;
  uint64_t ticks[CPU_STATES];
};

struct kvr_proc_stat {
  std::vector<kvr_cpu_ticks> cpus;  // in file order
  bool has_ctxt, has_intr, has_btime;
  uint64_t ctxt, intr, btime;
};

// One line of /proc/diskstats.
struct kvr_diskstat {
  std::string name;
  uint64_t reads, sectors_read, writes, sectors_written;
};

// What the chain was built from, and the snapshots of /proc/stat and
// /proc/diskstats that the records of one handle are read from. A record
// reads its source anew when it was already filled from the current
// snapshot, so one pass over all processors costs one read of /proc/stat.
struct kvr_kstat_state {
  kvr_text_buf stat_file{kvr_kstat_max_text};
  kvr_proc_stat stat{};
  bool stat_ok = false;
  uint64_t stat_gen = 0;

  kvr_text_buf disk_file{kvr_kstat_max_text};
  std::vector<kvr_diskstat> disks;
  bool disks_ok = false;
  uint64_t disk_gen = 0;

  kvr_text_buf small_file{kvr_kstat_max_text};  // single-value files and /proc/vmstat
  // Whether the processor records carry the swap counters of /proc/vmstat.
  bool swap_counters = true;
  // Whether /proc/stat rather than the processor list names the processors.
  bool cpus_from_stat = false;
  // Whether chain_cpus holds the processors learnt for the current chain.
  bool cpus_known = false;
  // Whether the /proc/stat snapshot was taken by the last build of the chain
  // (processors named by /proc/stat), so that new records may use it once.
  bool stat_fresh = false;

  // The records of each part in chain order (owned by the handle), and
  // which parts have been learnt.
  std::vector<kstat_t *> parts[KVR_PARTS];
  bool part_known[KVR_PARTS] = {false, true, false, false};

  // The sets the current chain holds, and whether the snapshots still show
  // them: a record read from a snapshot that shows another set reports a
  // chain identifier that differs from the handle's.
  std::vector<int> chain_cpus;
  std::vector<std::string> chain_disks;
  bool stat_matches = true;
  bool disks_match = true;

  // The counters that the lookup of one interface by name received with its
  // index, for the first read of that record (empty name: none).
  std::string net_fresh_name;
  kvr_link_counters net_fresh{};
};

// Recomputes stat_matches and disks_match against the chain's sets.
void kvr_kstat_match_chain(kvr_kstat_state *st);

// Parses one unsigned decimal number with optional surrounding blanks, as a
// single-value file holds it.
inline bool kvr_kstat_parse_uint(std::string_view text, uint64_t *value) {
  return kvr_parse_number(kvr_trim(text), value);
}

// Parses a processor list such as "0-3,8,10-11" into ascending numbers;
// false when it is empty or garbled.
bool kvr_kstat_parse_cpu_list(std::string_view text, std::vector<int> *out);
// Whether the handle needs the processors on line when its chain is built
// rather than when a request first needs them: once the chain holds their
// records, and under a test root, whose tree may lack both sources and
// whose handle is then refused. On the host /proc/stat, the fallback, is
// always there, so a request that needs no processor reads neither.
bool kvr_kstat_cpus_at_build(const kvr_kstat_state &st);
// Learns the processors on line unless the current chain has; false when
// they cannot be learnt.
bool kvr_kstat_know_cpus(kvr_kstat_state *st);

// Parses /proc/stat; lines that are garbled or cut short are left out.
void kvr_kstat_parse_stat(std::string_view text, kvr_proc_stat *out);
// Parses the "pswpin" and "pswpout" lines of /proc/vmstat (0 when absent).
void kvr_kstat_parse_vmstat(std::string_view text, uint64_t *pswpin, uint64_t *pswpout);
// Parses /proc/diskstats; garbled lines are left out.
void kvr_kstat_parse_diskstats(std::string_view text, std::vector<kvr_diskstat> *out);
// The module name of a disk device: "sd" for sda and sda1, "nvme" for
// nvme0n1, "dm" for dm-0.
std::string kvr_kstat_disk_module(std::string_view device);

// Re-reads the snapshots; false when /proc/stat cannot be read.
bool kvr_kstat_load_stat(kvr_kstat_state *st);
void kvr_kstat_load_disks(kvr_kstat_state *st);

// The step of both: counts one more read in *gen, reads the kept file `path`
// (whether it could be read goes to *ok), parses it into `figures` (an
// unreadable file as an empty text) and matches the chain against them.
template <typename Figures>
void kvr_kstat_reload(kvr_kstat_state *st, const char *path, kvr_text_buf *file, bool *ok, uint64_t *gen,
                      void (*parse)(std::string_view, Figures *), Figures *figures) {
  ++*gen;
  *ok = kvr_text_read_kept(path, file);
  parse(*ok ? file->text() : std::string_view(), figures);
  kvr_kstat_match_chain(st);
}

// One record as the chain should hold it.
struct kvr_kstat_desc {
  std::string module;
  int instance;
  std::string name;
  unsigned char type;
  std::string ks_class;
  int source;
};

// Appends the records of each source, in chain order: the processors learnt;
// the system records; the disks of the /proc/diskstats snapshot; the
// interfaces of /sys/class/net.
void kvr_kstat_describe_cpus(const kvr_kstat_state &st, std::vector<kvr_kstat_desc> *out);
// What every processor record's name starts with ("cpu_stat0", ...).
inline constexpr std::string_view kvr_kstat_cpu_prefix = "cpu_stat";
void kvr_kstat_describe_system(std::vector<kvr_kstat_desc> *out);
void kvr_kstat_describe_disks(const kvr_kstat_state &st, std::vector<kvr_kstat_desc> *out);
void kvr_kstat_describe_nets(kvr_kstat_state *st, std::vector<kvr_kstat_desc> *out);
// The record of the one interface `name`, asked of the kernel (on the host)
// together with its counters, which the record's first read then uses: 1
// with *desc set, 0 when the kernel knows no such interface, -1 when it
// cannot be asked (netlink refused, or a test root), so that the caller
// learns every interface instead.
int kvr_kstat_describe_net(kvr_kstat_state *st, const char *name, kvr_kstat_desc *desc);
// Whether a disk record could bear `name`: false only when the host's
// block device class has no device of that name (on the host), which
// spares a lookup by name the reading of /proc/diskstats.
bool kvr_kstat_disk_could_be(const char *name);

// Number of named values an interface record holds at most.
size_t kvr_kstat_net_values();

// Readers: fill ksp->ks_data; -1 when the source is gone or unreadable,
// 1 when the source shows a set of records other than the chain's, else 0.
int kvr_kstat_read_cpu(kvr_kstat_state *st, kstat_t *ksp);
// The boot time, seconds since 1970, from the real-time and boot-time
// clocks (the figure /proc/stat prints as btime); false where the clocks
// cannot give it.
bool kvr_kstat_clock_boot_time(uint64_t *boot_time);
int kvr_kstat_read_system_misc(kvr_kstat_state *st, kstat_t *ksp);
int kvr_kstat_read_var(kvr_kstat_state *st, kstat_t *ksp);
int kvr_kstat_read_disk(kvr_kstat_state *st, kstat_t *ksp);
int kvr_kstat_read_net(kvr_kstat_state *st, kstat_t *ksp);
// The two sources of an interface record's named values: the routing
// netlink and /sys/class/net/NAME/statistics (under the platform root). Each
// fills kn (room for kvr_kstat_net_values() values) and returns how many it
// stored, 0 when the interface is unknown to it; the netlink source returns
// -1 when the kernel cannot be asked.
int kvr_kstat_net_from_link(const char *name, kstat_named_t *kn);
int kvr_kstat_net_from_sysfs(kvr_kstat_state *st, const char *name, kstat_named_t *kn);

// Sets one named value of a record's data.
void kvr_kstat_set_named(kstat_named_t *kn, const char *name, unsigned char type, uint64_t value);
