// Kernel statistics interface for the platform items and the collector: a
// handle holds a chain of records (one per processor, the system records,
// every disk and every network interface) whose names are learnt from the
// short lists of /proc and /sys under the platform root (the processors,
// disks and interfaces when a request first reaches them), and each
// record's data is read by kstat_read from the one source that holds it,
// only when asked. A handle belongs to one process; nothing here is shared.
// The records of a closed handle serve the process's next handle, cleared,
// where it learns the same ones.
#pragma once

#include <cstddef>
#include <cstdint>

using kid_t = int;

// Size of the module, name and class fields and of a named value's name,
// terminator included. Sources whose names do not fit are left out.
inline constexpr int KSTAT_STRLEN = 32;

inline constexpr unsigned char KSTAT_TYPE_RAW = 0;
inline constexpr unsigned char KSTAT_TYPE_NAMED = 1;
inline constexpr unsigned char KSTAT_TYPE_IO = 3;

// Declared types of a named value.
inline constexpr unsigned char KSTAT_DATA_CHAR = 0;
inline constexpr unsigned char KSTAT_DATA_INT32 = 1;
inline constexpr unsigned char KSTAT_DATA_UINT32 = 2;
inline constexpr unsigned char KSTAT_DATA_INT64 = 3;
inline constexpr unsigned char KSTAT_DATA_UINT64 = 4;

struct kstat_named_t {
  char name[KSTAT_STRLEN];
  unsigned char data_type;
  union {
    char c[16];
    int32_t i32;
    uint32_t ui32;
    int64_t i64;
    uint64_t ui64;
  } value;
};

// Byte and operation counters of one disk or partition.
struct kstat_io_t {
  uint64_t nread;
  uint64_t nwritten;
  uint64_t reads;
  uint64_t writes;
};

// Indexes of cpu_sysinfo_t::cpu.
inline constexpr int CPU_IDLE = 0;
inline constexpr int CPU_USER = 1;
inline constexpr int CPU_KERNEL = 2;
inline constexpr int CPU_WAIT = 3;
inline constexpr int CPU_STATES = 4;

// Clock-tick counters of one processor. The system-wide pswitch and intr are
// carried by the lowest-numbered processor on line, 0 in the others.
struct cpu_sysinfo_t {
  uint64_t cpu[CPU_STATES];
  uint64_t pswitch;
  uint64_t intr;
};

// System-wide swap counters, carried like pswitch.
struct cpu_vminfo_t {
  uint64_t swapin;
  uint64_t pgswapin;
  uint64_t swapout;
  uint64_t pgswapout;
};

struct cpu_stat_t {
  cpu_sysinfo_t cpu_sysinfo;
  cpu_vminfo_t cpu_vminfo;
};

// Data of "unix:0:var".
struct var {
  int32_t v_proc;
};

struct kvr_kstat_state;
struct kstat_t;
struct kstat_ctl_t;

// A link of the chain, read as the record it leads to (null at the end).
// The disks and the interfaces are learnt only by a request that needs
// them: a lookup learns the sources its record could come from, and
// following a link into sources not learnt yet learns them first, so that
// a walk along the chain still sees every record.
class kvr_kstat_link {
 public:
  kvr_kstat_link() = default;
  kvr_kstat_link(std::nullptr_t) {}
  operator kstat_t *() const { return pending_ == nullptr ? next_ : follow(); }

 private:
  friend struct kvr_kstat_linker;
  kstat_t *follow() const;
  kstat_t *next_ = nullptr;
  kstat_ctl_t *pending_ = nullptr;  // the handle whose sources are still to learn
  int into_ = 0;                    // the part of the chain this link leads into
};

struct kstat_t {
  char ks_module[KSTAT_STRLEN];
  int ks_instance;
  char ks_name[KSTAT_STRLEN];
  unsigned char ks_type;
  char ks_class[KSTAT_STRLEN];
  void *ks_data;       // filled by kstat_read; owned by the handle
  size_t ks_data_size; // bytes of ks_data in use after the last read
  unsigned ks_ndata;   // number of named values after the last read
  kvr_kstat_link ks_next;
  // The layer's own bookkeeping.
  int ks_source;
  uint64_t ks_snapshot;
};

struct kstat_ctl_t {
  kid_t kc_chain_id;
  kvr_kstat_link kc_chain;
  kvr_kstat_state *kc_state;
};

// Builds a chain from the host's current state, reading no record's data
// (and no processor, disk or interface name until a request needs one);
// under a test root null when the processors on line cannot be learnt
// (neither the processor list of /sys nor /proc/stat can be read). The
// caller closes the handle with kstat_close.
kstat_ctl_t *kstat_open() noexcept;
// From now on the processor records of this handle carry zero swap
// counters, which spares one read of /proc/vmstat per pass to a reader that
// needs only the processor states (the collector).
void kvr_kstat_omit_swap(kstat_ctl_t *kc) noexcept;
// The first processor record, or the first disk record, of the chain (null
// when there is none), and the record after ksp when it is of the same
// kind (null after the last). A walk over one kind never makes the handle
// learn the records of another (the disks' walk learns the disks).
kstat_t *kvr_kstat_first_cpu(kstat_ctl_t *kc) noexcept;
kstat_t *kvr_kstat_first_disk(kstat_ctl_t *kc) noexcept;
kstat_t *kvr_kstat_next_alike(const kstat_t *ksp) noexcept;
// Frees the handle, its chain and every record's data; null is allowed.
int kstat_close(kstat_ctl_t *kc) noexcept;
// First record of the chain matching module (null: any), instance (-1: any)
// and name (null: any); null when none.
kstat_t *kstat_lookup(kstat_ctl_t *kc, const char *module, int instance, const char *name) noexcept;
// Refreshes ksp->ks_data from its source (and copies it to buf when buf is
// not null); returns the current chain identifier, which differs from
// kc_chain_id once the source shows a changed set of records, or -1 when the
// record's source is gone or unreadable.
kid_t kstat_read(kstat_ctl_t *kc, kstat_t *ksp, void *buf) noexcept;
// The named value `name` of a named record read before; null when absent.
void *kstat_data_lookup(kstat_t *ksp, const char *name) noexcept;
// Brings the chain up to date: the new chain identifier when the set of
// records changed, 0 when it did not, -1 when the processors on line cannot
// be learnt (once the chain holds them, or under a test root).
// Records that remain keep their address; removed ones are freed.
kid_t kstat_chain_update(kstat_ctl_t *kc) noexcept;
