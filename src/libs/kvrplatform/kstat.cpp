// The kernel statistics handle: building and updating the chain of records,
// lookups, and reading one record through the reader of its source. A handle
// and its records belong to the process that opened it.
#include "kvrplatform/kstat.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include "kvrplatform/kstat_source.h"
#include "kvrplatform/root.h"

namespace {

using record_key = std::tuple<std::string, int, std::string>;

size_t data_capacity(int source) {
  switch (source) {
    case KVR_KS_CPU:
      return sizeof(cpu_stat_t);
    case KVR_KS_SYSTEM_MISC:
      return 2 * sizeof(kstat_named_t);
    case KVR_KS_VAR:
      return sizeof(var);
    case KVR_KS_DISK:
      return sizeof(kstat_io_t);
    default:
      return kvr_kstat_net_values() * sizeof(kstat_named_t);
  }
}

// The snapshot mark of a new record: a record built from a snapshot taken
// by this build may use that snapshot for its first read; any other first
// read reads its source anew.
uint64_t first_mark(const kvr_kstat_state &st, int source) {
  switch (source) {
    case KVR_KS_CPU:
    case KVR_KS_SYSTEM_MISC:
      return st.stat_fresh ? st.stat_gen - 1 : st.stat_gen;
    case KVR_KS_DISK:
      return st.disk_gen - 1;
    default:
      return 0;
  }
}

// A record and its data are one allocation: a handle is opened for every
// request, and builds a record for each processor it walks.
kstat_t *new_record(const kvr_kstat_state &st, const kvr_kstat_desc &d) {
  static_assert(sizeof(kstat_t) % alignof(uint64_t) == 0, "the data follows the record aligned");
  void *block = calloc(1, sizeof(kstat_t) + data_capacity(d.source));
  if (block == nullptr) abort();
  auto *ksp = new (block) kstat_t{};
  ksp->ks_data = ksp + 1;
  strncpy(ksp->ks_module, d.module.c_str(), sizeof(ksp->ks_module) - 1);
  ksp->ks_instance = d.instance;
  strncpy(ksp->ks_name, d.name.c_str(), sizeof(ksp->ks_name) - 1);
  ksp->ks_type = d.type;
  strncpy(ksp->ks_class, d.ks_class.c_str(), sizeof(ksp->ks_class) - 1);
  ksp->ks_source = d.source;
  ksp->ks_snapshot = first_mark(st, d.source);
  return ksp;
}

void free_record(kstat_t *ksp) {
  ksp->~kstat_t();
  free(ksp);
}

bool same_record(const kstat_t *ksp, const kvr_kstat_desc &d) {
  return d.module == ksp->ks_module && d.instance == ksp->ks_instance && d.name == ksp->ks_name &&
         d.type == ksp->ks_type && d.ks_class == ksp->ks_class;
}

// Makes `records` hold exactly the records of `want`, in that order, keeping
// the records that remain; returns whether the set changed.
bool rebuild_part(const kvr_kstat_state &st, std::vector<kstat_t *> *records, const std::vector<kvr_kstat_desc> &want) {
  bool changed = records->size() != want.size();
  for (size_t i = 0; !changed && i < want.size(); i++) changed = !same_record((*records)[i], want[i]);
  if (!changed) return false;

  std::map<record_key, kstat_t *> old;
  for (kstat_t *ksp : *records) old.emplace(record_key{ksp->ks_module, ksp->ks_instance, ksp->ks_name}, ksp);
  records->clear();
  for (const kvr_kstat_desc &d : want) {
    auto it = old.empty() ? old.end() : old.find(record_key{d.module, d.instance, d.name});
    if (it != old.end() && same_record(it->second, d)) {
      records->push_back(it->second);
      old.erase(it);
    } else {
      records->push_back(new_record(st, d));
    }
  }
  for (auto &[key, ksp] : old) free_record(ksp);
  return true;
}

// The records of each part of the last handle this process closed, which
// the next handle takes over where it learns the same records: a request
// opens a handle of its own, and the processors, the system records and the
// disks seldom change. They stay reachable for the process's whole life,
// so that a handle closed late in the exit still has a place to put them.
std::vector<kstat_t *> *const spares = new std::vector<kstat_t *>[KVR_PARTS];

// Makes the spare records of `part` the handle's own, as new records, when
// the part holds none yet; rebuilding the part keeps those that remain.
void adopt_spares(const kvr_kstat_state &st, int part, std::vector<kstat_t *> *records) {
  if (!records->empty()) return;
  for (kstat_t *ksp : spares[part]) {
    memset(ksp->ks_data, 0, data_capacity(ksp->ks_source));
    ksp->ks_data_size = 0;
    ksp->ks_ndata = 0;
    ksp->ks_next = nullptr;
    ksp->ks_snapshot = first_mark(st, ksp->ks_source);
  }
  records->swap(spares[part]);
}

// Whether the processor records are those of the processors learnt, in
// order, so that the part needs no rebuilding.
bool bear_cpus(const kvr_kstat_state &st, const std::vector<kstat_t *> &records) {
  if (records.size() != st.chain_cpus.size()) return false;
  for (size_t i = 0; i < records.size(); i++)
    if (records[i]->ks_instance != st.chain_cpus[i]) return false;
  return true;
}

// Whether the disk records are those of the devices just read, in order. On
// the host a device's module, instance and class follow from its name and
// its place among the names (the kernel names whole disks and partitions
// apart), so the same names need neither /sys/block nor new records; a test
// root may class one name differently from one tree to the next.
bool bear_disks(const kvr_kstat_state &st, const std::vector<kstat_t *> &records) {
  if (!kvr_platform_is_host() || records.size() != st.disks.size()) return false;
  for (size_t i = 0; i < records.size(); i++)
    if (st.disks[i].name != records[i]->ks_name) return false;
  return true;
}

// Takes over the spare records of `part` and, where `bears` finds them to be
// the records just learnt, completes the part with them; returns whether it
// did.
bool complete_from_spares(kvr_kstat_state *st, kvr_kstat_part part,
                          bool (*bears)(const kvr_kstat_state &, const std::vector<kstat_t *> &)) {
  std::vector<kstat_t *> &records = st->parts[part];
  adopt_spares(*st, part, &records);
  if (!bears(*st, records)) return false;
  st->part_known[part] = true;
  kvr_kstat_match_chain(st);
  return true;
}

// Learns the names of one part from its sources and makes the part hold
// their records; returns whether its set changed.
bool learn_part(kvr_kstat_state *st, kvr_kstat_part part) {
  std::vector<kstat_t *> &records = st->parts[part];
  const bool fresh = records.empty();
  std::vector<kvr_kstat_desc> want;
  switch (part) {
    case KVR_PART_CPU:
      // Processors that cannot be learnt leave the part empty.
      if (!kvr_kstat_know_cpus(st)) st->chain_cpus.clear();
      if (fresh && complete_from_spares(st, part, bear_cpus)) return !records.empty();
      kvr_kstat_describe_cpus(*st, &want);
      break;
    case KVR_PART_SYSTEM:
      kvr_kstat_describe_system(&want);
      break;
    case KVR_PART_DISK:
      kvr_kstat_load_disks(st);
      st->chain_disks.clear();
      st->chain_disks.reserve(st->disks.size());
      for (const kvr_diskstat &d : st->disks) st->chain_disks.push_back(d.name);
      if (fresh && complete_from_spares(st, part, bear_disks)) return !records.empty();
      kvr_kstat_describe_disks(*st, &want);
      break;
    default:
      kvr_kstat_describe_nets(st, &want);
      break;
  }
  st->part_known[part] = true;
  // Adopted after the part's sources were read, so that the records' first
  // reads may use the snapshot just taken.
  if (fresh) adopt_spares(*st, part, &records);
  bool changed = rebuild_part(*st, &records, want);
  if (fresh) changed = !want.empty();
  kvr_kstat_match_chain(st);
  return changed;
}

// Whether a lookup could find its record among the processors, the disks
// or the interfaces, from the module asked for: disk modules are words of
// letters ("sd", "nvme") other than "link", the interfaces' module, and
// "cpu_stat", the processors'.
bool could_hold(kvr_kstat_part part, const char *module) {
  if (module == nullptr || part == KVR_PART_SYSTEM) return true;
  if (part == KVR_PART_CPU) return strcmp(module, "cpu_stat") == 0;
  if (part == KVR_PART_NET) return strcmp(module, "link") == 0;
  if (*module == '\0' || strcmp(module, "link") == 0) return false;
  for (const char *c = module; *c != '\0'; c++)
    if (!isalpha(static_cast<unsigned char>(*c))) return false;
  return true;
}

}  // namespace

// Links the records of the parts learnt, in chain order; a link that leads
// into a part not learnt yet is left pending on the handle, and the records
// of the parts learnt after it are linked among themselves.
struct kvr_kstat_linker {
  static void link(kstat_ctl_t *kc) {
    kvr_kstat_state *st = kc->kc_state;
    kvr_kstat_link *tail = &kc->kc_chain;
    for (int part = 0; part < KVR_PARTS; part++) {
      if (!st->part_known[part]) {
        if (tail != nullptr) *tail = pending(kc, part);
        tail = nullptr;  // the part's records are reached through that link
        continue;
      }
      for (kstat_t *ksp : st->parts[part]) {
        if (tail != nullptr) *tail = to(ksp);
        tail = &ksp->ks_next;
      }
    }
    if (tail != nullptr) *tail = to(nullptr);
  }
  // The record a link leads to, or null when it leads into a part not
  // learnt yet.
  static kstat_t *peek(const kvr_kstat_link &l) { return l.next_; }
  static kvr_kstat_link to(kstat_t *ksp) {
    kvr_kstat_link l;
    l.next_ = ksp;
    return l;
  }
  static kvr_kstat_link pending(kstat_ctl_t *kc, int part) {
    kvr_kstat_link l;
    l.pending_ = kc;
    l.into_ = part;
    return l;
  }
};

kstat_t *kvr_kstat_link::follow() const {
  kstat_ctl_t *kc = pending_;
  kvr_kstat_state *st = kc->kc_state;
  // An interface found alone by name leads to the record after it once its
  // part is learnt (when it is still among them); any other pending link
  // leads to the first record from the part it leads into on. Relinking
  // rewrites this link, so what it held is taken first.
  const std::vector<kstat_t *> &nets = st->parts[KVR_PART_NET];
  auto owner = std::find_if(nets.begin(), nets.end(), [this](const kstat_t *ksp) { return &ksp->ks_next == this; });
  const kstat_t *alone = owner == nets.end() ? nullptr : *owner;
  const int into = into_;
  for (int part = into; part < KVR_PARTS; part++)
    if (!st->part_known[part]) learn_part(st, static_cast<kvr_kstat_part>(part));
  kvr_kstat_linker::link(kc);
  if (alone != nullptr && std::find(nets.begin(), nets.end(), alone) != nets.end())
    return kvr_kstat_linker::peek(alone->ks_next);
  for (int part = into; part < KVR_PARTS; part++)
    if (!st->parts[part].empty()) return st->parts[part].front();
  return nullptr;
}

namespace {

// Learns the parts learnt before anew, and the processors where the build
// needs them; false when those cannot be learnt.
bool build_chain(kstat_ctl_t *kc, bool *changed) {
  kvr_kstat_state *st = kc->kc_state;
  st->cpus_known = false;
  if (kvr_kstat_cpus_at_build(*st) && !kvr_kstat_know_cpus(st)) return false;
  *changed = false;
  for (int part = 0; part < KVR_PARTS; part++)
    if (st->part_known[part]) *changed = learn_part(st, static_cast<kvr_kstat_part>(part)) || *changed;
  kvr_kstat_linker::link(kc);
  return true;
}

}  // namespace

void kvr_kstat_set_named(kstat_named_t *kn, const char *name, unsigned char type, uint64_t value) {
  memset(kn, 0, sizeof(*kn));
  strncpy(kn->name, name, sizeof(kn->name) - 1);
  kn->data_type = type;
  if (type == KSTAT_DATA_UINT32)
    kn->value.ui32 = static_cast<uint32_t>(value);
  else
    kn->value.ui64 = value;
}

void kvr_kstat_match_chain(kvr_kstat_state *st) {
  const std::vector<kvr_cpu_ticks> &cpus = st->stat.cpus;
  st->stat_matches = cpus.size() == st->chain_cpus.size();
  for (size_t i = 0; st->stat_matches && i < cpus.size(); i++)
    st->stat_matches = cpus[i].instance == st->chain_cpus[i];
  const std::vector<kvr_diskstat> &disks = st->disks;
  st->disks_match = disks.size() == st->chain_disks.size();
  for (size_t i = 0; st->disks_match && i < disks.size(); i++) st->disks_match = disks[i].name == st->chain_disks[i];
}

kstat_ctl_t *kstat_open() noexcept {
  auto *kc = new kstat_ctl_t{1, nullptr, new kvr_kstat_state};
  bool changed;
  if (!build_chain(kc, &changed)) {
    kstat_close(kc);
    return nullptr;
  }
  return kc;
}

void kvr_kstat_omit_swap(kstat_ctl_t *kc) noexcept { kc->kc_state->swap_counters = false; }

namespace {

// The records of one part, learnt first if the handle has not yet.
const std::vector<kstat_t *> &records_of(kstat_ctl_t *kc, kvr_kstat_part part) {
  kvr_kstat_state *st = kc->kc_state;
  if (!st->part_known[part]) {
    learn_part(st, part);
    kvr_kstat_linker::link(kc);
  }
  return st->parts[part];
}

kstat_t *first_of(kstat_ctl_t *kc, kvr_kstat_part part) {
  const std::vector<kstat_t *> &records = records_of(kc, part);
  return records.empty() ? nullptr : records.front();
}

}  // namespace

kstat_t *kvr_kstat_first_cpu(kstat_ctl_t *kc) noexcept { return first_of(kc, KVR_PART_CPU); }

kstat_t *kvr_kstat_first_disk(kstat_ctl_t *kc) noexcept { return first_of(kc, KVR_PART_DISK); }

kstat_t *kvr_kstat_next_alike(const kstat_t *ksp) noexcept {
  kstat_t *next = kvr_kstat_linker::peek(ksp->ks_next);
  return next != nullptr && next->ks_source == ksp->ks_source ? next : nullptr;
}

int kstat_close(kstat_ctl_t *kc) noexcept {
  if (kc == nullptr) return 0;
  // The records of each part learnt become the spares of the next handle.
  for (int part = 0; part < KVR_PARTS; part++) {
    std::vector<kstat_t *> &records = kc->kc_state->parts[part];
    if (records.empty()) continue;
    for (kstat_t *ksp : spares[part]) free_record(ksp);
    spares[part].clear();
    spares[part].swap(records);
  }
  delete kc->kc_state;
  delete kc;
  return 0;
}

namespace {

bool matches(const kstat_t *ksp, const char *module, int instance, const char *name) {
  return (module == nullptr || strcmp(ksp->ks_module, module) == 0) &&
         (instance == -1 || ksp->ks_instance == instance) && (name == nullptr || strcmp(ksp->ks_name, name) == 0);
}

// The interface `name` asked of the kernel alone, without learning the
// others: 1 with *found its record (kept among the part's records, unlinked
// until the part is learnt), 0 when there is none, -1 when the kernel cannot
// be asked.
int find_net_alone(kstat_ctl_t *kc, const char *name, kstat_t **found) {
  kvr_kstat_state *st = kc->kc_state;
  kvr_kstat_desc d{};
  int r = kvr_kstat_describe_net(st, name, &d);
  if (r <= 0) return r;
  std::vector<kstat_t *> &nets = st->parts[KVR_PART_NET];
  auto it = std::find_if(nets.begin(), nets.end(), [&d](const kstat_t *ksp) { return same_record(ksp, d); });
  if (it == nets.end()) {
    nets.push_back(new_record(*st, d));
    nets.back()->ks_next = kvr_kstat_linker::pending(kc, KVR_PART_NET);
    it = nets.end() - 1;
  }
  *found = *it;
  return 1;
}

}  // namespace

kstat_t *kstat_lookup(kstat_ctl_t *kc, const char *module, int instance, const char *name) noexcept {
  kvr_kstat_state *st = kc->kc_state;
  for (int p = 0; p < KVR_PARTS; p++) {
    auto part = static_cast<kvr_kstat_part>(p);
    if (!could_hold(part, module)) continue;
    // A lookup by name spares the parts not learnt yet where it can: the
    // processors unless the name is one of theirs, the disks when no block
    // device bears the name, the interfaces by asking the kernel for that
    // one.
    if (name != nullptr && !st->part_known[part]) {
      if (part == KVR_PART_CPU && !std::string_view(name).starts_with(kvr_kstat_cpu_prefix)) continue;
      if (part == KVR_PART_DISK && !kvr_kstat_disk_could_be(name)) continue;
      kstat_t *ksp = nullptr;
      int alone = part == KVR_PART_NET ? find_net_alone(kc, name, &ksp) : -1;
      if (alone == 0) return nullptr;
      if (alone == 1) return matches(ksp, module, instance, name) ? ksp : nullptr;
    }
    for (kstat_t *ksp : records_of(kc, part))
      if (matches(ksp, module, instance, name)) return ksp;
  }
  return nullptr;
}

kid_t kstat_read(kstat_ctl_t *kc, kstat_t *ksp, void *buf) noexcept {
  kvr_kstat_state *st = kc->kc_state;
  int r;
  switch (ksp->ks_source) {
    case KVR_KS_CPU:
      r = kvr_kstat_read_cpu(st, ksp);
      break;
    case KVR_KS_SYSTEM_MISC:
      r = kvr_kstat_read_system_misc(st, ksp);
      break;
    case KVR_KS_VAR:
      r = kvr_kstat_read_var(st, ksp);
      break;
    case KVR_KS_DISK:
      r = kvr_kstat_read_disk(st, ksp);
      break;
    default:
      r = kvr_kstat_read_net(st, ksp);
      break;
  }
  if (r < 0) return -1;
  if (buf != nullptr) memcpy(buf, ksp->ks_data, ksp->ks_data_size);
  return r == 0 ? kc->kc_chain_id : kc->kc_chain_id + 1;
}

void *kstat_data_lookup(kstat_t *ksp, const char *name) noexcept {
  if (ksp->ks_type != KSTAT_TYPE_NAMED) return nullptr;
  auto *kn = static_cast<kstat_named_t *>(ksp->ks_data);
  for (unsigned i = 0; i < ksp->ks_ndata; i++)
    if (strcmp(kn[i].name, name) == 0) return &kn[i];
  return nullptr;
}

kid_t kstat_chain_update(kstat_ctl_t *kc) noexcept {
  bool changed;
  if (!build_chain(kc, &changed)) return -1;
  if (!changed) return 0;
  return ++kc->kc_chain_id;
}
