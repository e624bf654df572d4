// The processor and system records of the kernel statistics layer:
// "cpu_stat:N:cpu_statN" for every processor on line, "unix:0:system_misc"
// and "unix:0:var", read from /proc/stat, /proc/vmstat and
// /proc/sys/kernel/pid_max; on the host the boot time comes from the clocks,
// which costs no file. The processors on line are learnt from the short
// list in /sys/devices/system/cpu/online, so that building a chain does not
// make the kernel print every counter of /proc/stat. Nothing here is shared
// between processes.
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "kvrplatform/kstat_source.h"
#include "kvrplatform/root.h"

namespace {

// Fields of a "cpuN" line in file order; the first four are always present.
enum stat_field { F_USER, F_NICE, F_SYSTEM, F_IDLE, F_IOWAIT, F_IRQ, F_SOFTIRQ, F_STEAL, F_COUNT };
constexpr int kMinCpuFields = F_IOWAIT;

bool parse_first(std::string_view line, uint64_t *value) { return kvr_next_number(&line, value) == 1; }

bool parse_instance(std::string_view digits, int *instance) {
  return kvr_parse_number(digits, instance) && *instance >= 0;
}

// Adds the processor of one "cpuN" line; a line that is garbled, cut short or
// out of ascending order is left out.
void parse_cpu_line(std::string_view digits, std::string_view fields, kvr_proc_stat *out) {
  kvr_cpu_ticks cpu{};
  if (!parse_instance(digits, &cpu.instance)) return;
  if (!out->cpus.empty() && cpu.instance <= out->cpus.back().instance) return;
  uint64_t f[F_COUNT] = {};
  int n = 0;
  for (; n < F_COUNT; n++) {
    int got = kvr_next_number(&fields, &f[n]);
    if (got == 0) break;
    if (got < 0) return;
  }
  if (n < kMinCpuFields) return;
  cpu.ticks[CPU_IDLE] = f[F_IDLE];
  cpu.ticks[CPU_USER] = f[F_USER] + f[F_NICE];
  cpu.ticks[CPU_KERNEL] = f[F_SYSTEM] + f[F_IRQ] + f[F_SOFTIRQ] + f[F_STEAL];
  cpu.ticks[CPU_WAIT] = f[F_IOWAIT];
  out->cpus.push_back(cpu);
}

// Re-reads /proc/stat when ksp was already filled from the current snapshot;
// false when the file cannot be read.
bool fresh_stat(kvr_kstat_state *st, kstat_t *ksp) {
  if (ksp->ks_snapshot == st->stat_gen) kvr_kstat_load_stat(st);
  ksp->ks_snapshot = st->stat_gen;
  return st->stat_ok;
}

void read_swap_counters(kvr_kstat_state *st, cpu_vminfo_t *vm) {
  uint64_t in = 0, out = 0;
  if (st->swap_counters && kvr_text_read_kept("/proc/vmstat", &st->small_file))
    kvr_kstat_parse_vmstat(st->small_file.text(), &in, &out);
  vm->swapin = vm->pgswapin = in;
  vm->swapout = vm->pgswapout = out;
}

// What the names of the swap counters of /proc/vmstat start with.
constexpr std::string_view kSwapName = "pswp";

// The position of the next kSwapName in `text` from `from` on, found by its
// 'w', which few other names of /proc/vmstat hold, so that memchr passes
// over most of the text; npos when there is none.
size_t find_swap_name(std::string_view text, size_t from) {
  constexpr size_t kW = 2;  // where the 'w' is in kSwapName
  for (size_t at = from + kW; at < text.size(); at++) {
    const void *w = memchr(text.data() + at, 'w', text.size() - at);
    if (w == nullptr) break;
    at = static_cast<size_t>(static_cast<const char *>(w) - text.data());
    if (text.compare(at - kW, kSwapName.size(), kSwapName) == 0) return at - kW;
  }
  return std::string_view::npos;
}

}  // namespace

void kvr_kstat_parse_stat(std::string_view text, kvr_proc_stat *out) {
  out->cpus.clear();
  out->has_ctxt = out->has_intr = out->has_btime = false;
  while (!text.empty()) {
    std::string_view line = kvr_next_line(&text);
    std::string_view key = kvr_next_word(&line);
    if (key.size() > 3 && key.starts_with("cpu"))
      parse_cpu_line(key.substr(3), line, out);
    else if (key == "ctxt")
      out->has_ctxt = parse_first(line, &out->ctxt);
    else if (key == "intr")
      out->has_intr = parse_first(line, &out->intr);
    else if (key == "btime")
      out->has_btime = parse_first(line, &out->btime);
  }
}

void kvr_kstat_parse_vmstat(std::string_view text, uint64_t *pswpin, uint64_t *pswpout) {
  *pswpin = *pswpout = 0;
  // Two lines of some two hundred matter: the text is searched for their
  // common start, and only a line that begins with it (after blanks) is
  // split into words.
  for (size_t from = 0;;) {
    size_t at = find_swap_name(text, from);
    if (at == std::string_view::npos) break;
    size_t start = at;
    while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) start--;
    from = at + kSwapName.size();
    if (start > 0 && text[start - 1] != '\n') continue;
    std::string_view rest = text.substr(start);
    std::string_view line = kvr_next_line(&rest);
    from = text.size() - rest.size();
    std::string_view key = kvr_next_word(&line);
    if (key == "pswpin" && !parse_first(line, pswpin)) *pswpin = 0;
    if (key == "pswpout" && !parse_first(line, pswpout)) *pswpout = 0;
  }
}

bool kvr_kstat_parse_cpu_list(std::string_view text, std::vector<int> *out) {
  out->clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view range = text.substr(0, comma);
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    size_t dash = range.find('-');
    int first, last;
    if (!parse_instance(range.substr(0, dash), &first)) return false;
    if (dash == std::string_view::npos)
      last = first;
    else if (!parse_instance(range.substr(dash + 1), &last) || last < first)
      return false;
    if (!out->empty() && first <= out->back()) return false;
    for (int n = first; n <= last; n++) out->push_back(n);
  }
  return true;
}

namespace {

// Learns the processors on line into chain_cpus, from the processor list or,
// where /sys has none or a /proc/stat snapshot of this handle showed another
// set than the chain's, from /proc/stat; false when neither can be read.
bool learn_cpus(kvr_kstat_state *st) {
  // Once a read of /proc/stat has shown another set than the chain's, that
  // file names them for the rest of the handle's life: a container may
  // rewrite one and not the other, and a chain that never matched its data
  // would report a change on every read.
  if (st->stat_gen > 0 && st->stat_ok && !st->stat_matches) st->cpus_from_stat = true;
  if (!st->cpus_from_stat && kvr_text_read_kept("/sys/devices/system/cpu/online", &st->small_file) &&
      kvr_kstat_parse_cpu_list(st->small_file.text(), &st->chain_cpus)) {
    // /proc/stat is read by the first processor record read after this.
    st->stat_fresh = false;
    return true;
  }
  // Without the list (some containers hide /sys), /proc/stat names them;
  // the first read of each record may then use this snapshot.
  if (!kvr_kstat_load_stat(st)) return false;
  st->chain_cpus.clear();
  for (const kvr_cpu_ticks &cpu : st->stat.cpus) st->chain_cpus.push_back(cpu.instance);
  st->stat_fresh = true;
  return true;
}

}  // namespace

bool kvr_kstat_cpus_at_build(const kvr_kstat_state &st) {
  return !kvr_platform_is_host() || st.part_known[KVR_PART_CPU];
}

bool kvr_kstat_know_cpus(kvr_kstat_state *st) {
  if (!st->cpus_known) st->cpus_known = learn_cpus(st);
  return st->cpus_known;
}

bool kvr_kstat_load_stat(kvr_kstat_state *st) {
  kvr_kstat_reload(st, "/proc/stat", &st->stat_file, &st->stat_ok, &st->stat_gen, kvr_kstat_parse_stat, &st->stat);
  return st->stat_ok;
}

void kvr_kstat_describe_cpus(const kvr_kstat_state &st, std::vector<kvr_kstat_desc> *out) {
  out->reserve(out->size() + st.chain_cpus.size());
  for (int instance : st.chain_cpus)
    out->push_back({"cpu_stat", instance, std::string(kvr_kstat_cpu_prefix) + std::to_string(instance),
                    KSTAT_TYPE_RAW, "misc", KVR_KS_CPU});
}

void kvr_kstat_describe_system(std::vector<kvr_kstat_desc> *out) {
  out->push_back({"unix", 0, "system_misc", KSTAT_TYPE_NAMED, "misc", KVR_KS_SYSTEM_MISC});
  out->push_back({"unix", 0, "var", KSTAT_TYPE_RAW, "misc", KVR_KS_VAR});
}

int kvr_kstat_read_cpu(kvr_kstat_state *st, kstat_t *ksp) {
  if (!fresh_stat(st, ksp)) return -1;
  const std::vector<kvr_cpu_ticks> &cpus = st->stat.cpus;
  auto it = std::lower_bound(cpus.begin(), cpus.end(), ksp->ks_instance,
                             [](const kvr_cpu_ticks &c, int instance) { return c.instance < instance; });
  if (it == cpus.end() || it->instance != ksp->ks_instance) return -1;
  auto *cs = static_cast<cpu_stat_t *>(ksp->ks_data);
  memset(cs, 0, sizeof(*cs));
  std::copy(std::begin(it->ticks), std::end(it->ticks), cs->cpu_sysinfo.cpu);
  // System-wide counters go to one processor only, so sums over the
  // processors count them once.
  if (it == cpus.begin()) {
    cs->cpu_sysinfo.pswitch = st->stat.has_ctxt ? st->stat.ctxt : 0;
    cs->cpu_sysinfo.intr = st->stat.has_intr ? st->stat.intr : 0;
    read_swap_counters(st, &cs->cpu_vminfo);
  }
  ksp->ks_data_size = sizeof(*cs);
  return st->stat_matches ? 0 : 1;
}

bool kvr_kstat_clock_boot_time(uint64_t *boot_time) {
  timespec real1, boot, real2;
  if (clock_gettime(CLOCK_REALTIME, &real1) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      clock_gettime(CLOCK_REALTIME, &real2) != 0)
    return false;
  auto ns = [](const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  // The real time at the instant of the boot-time reading, less that
  // reading: the kernel's own difference of the two clocks, which it prints
  // as btime, but for the nanoseconds between the readings.
  int64_t since_epoch = ns(real1) + (ns(real2) - ns(real1)) / 2 - ns(boot);
  if (since_epoch < 0) return false;
  *boot_time = static_cast<uint64_t>(since_epoch / 1000000000);
  return true;
}

int kvr_kstat_read_system_misc(kvr_kstat_state *st, kstat_t *ksp) {
  uint64_t boot_time, ncpus;
  int r = 0;
  if (kvr_platform_is_host() && kvr_kstat_clock_boot_time(&boot_time)) {
    // The clocks hold the boot time; the processors on line are the chain's.
    if (!kvr_kstat_know_cpus(st)) return -1;
    ncpus = st->chain_cpus.size();
  } else {
    if (!fresh_stat(st, ksp) || !st->stat.has_btime) return -1;
    boot_time = st->stat.btime;
    ncpus = st->stat.cpus.size();
    r = st->stat_matches ? 0 : 1;
  }
  auto *kn = static_cast<kstat_named_t *>(ksp->ks_data);
  kvr_kstat_set_named(&kn[0], "boot_time", KSTAT_DATA_UINT64, boot_time);
  kvr_kstat_set_named(&kn[1], "ncpus", KSTAT_DATA_UINT32, ncpus);
  ksp->ks_ndata = 2;
  ksp->ks_data_size = 2 * sizeof(*kn);
  return r;
}

int kvr_kstat_read_var(kvr_kstat_state *st, kstat_t *ksp) {
  uint64_t pid_max;
  if (!kvr_text_read_kept("/proc/sys/kernel/pid_max", &st->small_file) ||
      !kvr_kstat_parse_uint(st->small_file.text(), &pid_max))
    return -1;
  auto *v = static_cast<var *>(ksp->ks_data);
  v->v_proc = static_cast<int32_t>(std::min<uint64_t>(pid_max, INT32_MAX));
  ksp->ks_data_size = sizeof(*v);
  return 0;
}
