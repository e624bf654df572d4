// The disk records of the kernel statistics layer: one I/O record per line
// of /proc/diskstats, classed by /sys/block (whole disks there, partitions
// not) when the set of devices is learnt, and the cheap test by which a lookup of another record's name skips
// them. Nothing here is shared between processes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kvrplatform/kstat_source.h"
#include "kvrplatform/root.h"

namespace {

// Fields after the device name that the records use (1-based in the line's
// statistics part): reads completed, sectors read, writes completed, sectors
// written. Lines with fewer fields than kMinDiskFields are cut short.
constexpr int kMinDiskFields = 7;
constexpr uint64_t kSectorBytes = 512;

// Device families named by a letter per disk (sda, vdb, xvdc), whose module
// is the prefix without the letters.
constexpr std::array<std::string_view, 4> kLetterFamilies = {"xvd", "sd", "vd", "hd"};

struct class_rule {
  std::string_view prefix;
  const char *ks_class;
};
constexpr std::array<class_rule, 3> kVirtualDisks = {{{"loop", "loop"}, {"zram", "ram"}, {"ram", "ram"}}};

// The whole disks: the entries of /sys/block, whose names write the '/' of
// a device name (cciss/c0d0) as '!'; there are at most as many as the
// `devices` of /proc/diskstats, bar a race. One directory read serves every
// disk.
std::vector<std::string> whole_disks(size_t devices) {
  std::vector<std::string> names;
  names.reserve(devices);
  kvr_platform_dir dir("/sys/block");
  for (std::string_view entry; dir.next(&entry);) {
    std::string name(entry);
    std::replace(name.begin(), name.end(), '!', '/');
    names.push_back(std::move(name));
  }
  return names;
}

// "disk" for a whole disk, "partition" otherwise; memory and loop devices
// have classes of their own so that sums over disks leave them out.
const char *disk_class(const std::string &device, const std::vector<std::string> &whole) {
  for (const class_rule &rule : kVirtualDisks)
    if (device.starts_with(rule.prefix)) return rule.ks_class;
  return std::find(whole.begin(), whole.end(), device) != whole.end() ? "disk" : "partition";
}

// Re-reads /proc/diskstats when ksp was already filled from the current
// snapshot; false when the file cannot be read.
bool fresh_disks(kvr_kstat_state *st, kstat_t *ksp) {
  if (ksp->ks_snapshot == st->disk_gen) kvr_kstat_load_disks(st);
  ksp->ks_snapshot = st->disk_gen;
  return st->disks_ok;
}

}  // namespace

void kvr_kstat_parse_diskstats(std::string_view text, std::vector<kvr_diskstat> *out) {
  out->clear();
  while (!text.empty()) {
    std::string_view line = kvr_next_line(&text);
    uint64_t major, minor;
    if (kvr_next_number(&line, &major) != 1 || kvr_next_number(&line, &minor) != 1) continue;
    std::string_view name = kvr_next_word(&line);
    if (name.empty() || name.size() >= static_cast<size_t>(KSTAT_STRLEN)) continue;
    uint64_t f[kMinDiskFields];
    bool ok = true;
    for (uint64_t &v : f) ok = ok && kvr_next_number(&line, &v) == 1;
    if (!ok) continue;
    out->push_back({std::string(name), f[0], f[2], f[4], f[6]});
  }
}

std::string kvr_kstat_disk_module(std::string_view device) {
  for (std::string_view family : kLetterFamilies)
    if (device.size() > family.size() && device.starts_with(family) &&
        islower(static_cast<unsigned char>(device[family.size()])))
      return std::string(family);
  size_t n = 0;
  while (n < device.size() && isalpha(static_cast<unsigned char>(device[n]))) n++;
  return n == 0 ? std::string("disk") : std::string(device.substr(0, n));
}

void kvr_kstat_load_disks(kvr_kstat_state *st) {
  kvr_kstat_reload(st, "/proc/diskstats", &st->disk_file, &st->disks_ok, &st->disk_gen, kvr_kstat_parse_diskstats,
                   &st->disks);
}

void kvr_kstat_describe_disks(const kvr_kstat_state &st, std::vector<kvr_kstat_desc> *out) {
  // Instances number the devices of each module in file order; a host has
  // a few modules, so a list finds them sooner than a tree.
  std::vector<std::pair<std::string, int>> next_instance;
  std::vector<std::string> whole = whole_disks(st.disks.size());
  out->reserve(out->size() + st.disks.size());
  for (const kvr_diskstat &d : st.disks) {
    std::string module = kvr_kstat_disk_module(d.name);
    auto seen = std::find_if(next_instance.begin(), next_instance.end(),
                             [&module](const std::pair<std::string, int> &m) { return m.first == module; });
    if (seen == next_instance.end()) seen = next_instance.insert(seen, {module, 0});
    int instance = seen->second++;
    out->push_back({std::move(module), instance, d.name, KSTAT_TYPE_IO, disk_class(d.name, whole), KVR_KS_DISK});
  }
}

int kvr_kstat_read_disk(kvr_kstat_state *st, kstat_t *ksp) {
  if (!fresh_disks(st, ksp)) return -1;
  for (const kvr_diskstat &d : st->disks) {
    if (d.name != ksp->ks_name) continue;
    auto *io = static_cast<kstat_io_t *>(ksp->ks_data);
    io->nread = d.sectors_read * kSectorBytes;
    io->reads = d.reads;
    io->nwritten = d.sectors_written * kSectorBytes;
    io->writes = d.writes;
    ksp->ks_data_size = sizeof(*io);
    return st->disks_match ? 0 : 1;
  }
  return -1;
}

bool kvr_kstat_disk_could_be(const char *name) {
  if (!kvr_platform_is_host()) return true;
  if (strlen(name) >= static_cast<size_t>(KSTAT_STRLEN)) return false;
  // Every line of /proc/diskstats is a device of the block class; without
  // that class directory (a /sys hidden or missing) nothing can be told.
  static const bool have_class = access("/sys/class/block", F_OK) == 0;
  if (!have_class) return true;
  constexpr std::string_view kClass = "/sys/class/block/";
  std::string path = std::string(kClass) + name;
  std::replace(path.begin() + kClass.size(), path.end(), '/', '!');
  return access(path.c_str(), F_OK) == 0 || errno != ENOENT;
}
