// File system and disk I/O items: space and inodes from statvfs, the mounted
// file systems from the mount table, disk counters from the kernel's I/O
// statistics. Each request asks the system afresh; nothing is kept.
#include "kvrsysinfo/solaris/diskspace.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/statvfs.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/owners.h"
#include "kvrplatform/mnttab.h"
#include "kvrplatform/text.h"
#include "kvrsysinfo/params.h"
#include "kvrsysinfo/solaris/discovery_json.h"
#include "kvrsysinfo/solaris/kstat_access.h"
#include "kvrsysinfo/solaris/mode.h"

namespace {

int statvfs_retry(const char *fs, struct statvfs *s) {
  return kvr_no_eintr([&] { return statvfs(fs, s); });
}

// Space figures of the file system holding `fs`; each output may be null.
// Percentages count only the blocks an unprivileged user can have (used plus
// available), so they leave out the reserve and are 0.0 when there is none.
int get_fs_size_stat(const char *fs, uint64_t *total, uint64_t *free, uint64_t *used, double *pfree, double *pused) {
  struct statvfs s;
  if (statvfs_retry(fs, &s) != 0) return FAIL;
  uint64_t frsize = s.f_frsize;
  if (total != nullptr) *total = static_cast<uint64_t>(s.f_blocks) * frsize;
  if (free != nullptr) *free = static_cast<uint64_t>(s.f_bavail) * frsize;
  if (used != nullptr) *used = static_cast<uint64_t>(s.f_blocks - s.f_bfree) * frsize;
  double usable = static_cast<double>(s.f_blocks - s.f_bfree + s.f_bavail);
  double avail_part = usable == 0 ? 0.0 : 100.0 * static_cast<double>(s.f_bavail) / usable;
  if (pfree != nullptr) *pfree = avail_part;
  if (pused != nullptr) *pused = usable == 0 ? 0.0 : 100.0 - avail_part;
  return SUCCEED;
}

// Inode figures of the file system holding `fs`; each output may be null.
int get_fs_inodes_stat(const char *fs, double *total, double *free, double *usage) {
  struct statvfs s;
  if (statvfs_retry(fs, &s) != 0) return FAIL;
  if (total != nullptr) *total = static_cast<double>(s.f_files);
  if (free != nullptr) *free = static_cast<double>(s.f_favail);
  if (usage != nullptr) *usage = static_cast<double>(s.f_files) - static_cast<double>(s.f_favail);
  return SUCCEED;
}

void set_figure(AGENT_RESULT *result, uint64_t value) { SET_UI64_RESULT(result, value); }
void set_figure(AGENT_RESULT *result, double value) { SET_DBL_RESULT(result, value); }

// The mode function that answers one figure of a record that `get` fills
// for the mode function's parameter string (SUCCEED or FAIL). The file
// system, inode and disk items are each a table of these.
template <typename Figures, int (*get)(const char *, Figures *), auto figure>
int figure_mode(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  Figures f;
  if (get(param, &f) != SUCCEED) return SYSINFO_FAIL;
  set_figure(result, f.*figure);
  return SYSINFO_OK;
}

// The figures of a file system's space, or of its inodes.
struct fs_figures {
  uint64_t total, free, used;
  double pfree, pused;
};

// The size modes get the path itself.
int get_fs_size_figures(const char *fs, fs_figures *f) {
  return get_fs_size_stat(fs, &f->total, &f->free, &f->used, &f->pfree, &f->pused);
}

// The inode modes get the path as a parameter list of their own, of which
// they take the only parameter.
int get_inode_counts(const char *param, fs_figures *f) {
  char fs[MAX_STRING_LEN];
  double total, free, used;
  if (too_many_params(param, 1) || !param_text(param, 1, fs, sizeof(fs)) ||
      get_fs_inodes_stat(fs, &total, &free, &used) != SUCCEED)
    return FAIL;
  *f = {static_cast<uint64_t>(total), static_cast<uint64_t>(free), static_cast<uint64_t>(used),
        total == 0 ? 0.0 : 100.0 * free / total, total == 0 ? 0.0 : 100.0 * used / total};
  return SUCCEED;
}

// A file system without inodes (total 0) has no meaningful share: the
// percentage modes fail there rather than answer a division by zero.
int get_inode_shares(const char *param, fs_figures *f) {
  return get_inode_counts(param, f) == SUCCEED && f->total != 0 ? SUCCEED : FAIL;
}

// The mode table of vfs.fs.size (VFS_FS_FREE, VFS_FS_TOTAL, VFS_FS_USED,
// VFS_FS_PFREE, VFS_FS_PUSED) and of vfs.fs.inode (VFS_FS_INODE_FREE and so
// on): `counts` fills the figures of the counting modes, `shares` those of
// the percentages.
template <int (*counts)(const char *, fs_figures *), int (*shares)(const char *, fs_figures *)>
constexpr MODE_FUNCTION fs_modes[] = {
    {"free", figure_mode<fs_figures, counts, &fs_figures::free>},
    {"total", figure_mode<fs_figures, counts, &fs_figures::total>},
    {"used", figure_mode<fs_figures, counts, &fs_figures::used>},
    {"pfree", figure_mode<fs_figures, shares, &fs_figures::pfree>},
    {"pused", figure_mode<fs_figures, shares, &fs_figures::pused>},
    {nullptr, nullptr},
};

// Reads the path (parameter 1) and the mode (parameter 2, "total" when
// unreadable or empty) of a file system item; false for a bad request.
bool get_fs_params(const char *param, char *fs, size_t fs_size, char *mode, size_t mode_size) {
  if (too_many_params(param, 2) || !param_text(param, 1, fs, fs_size)) return false;
  param_text_or(param, 2, mode, mode_size, "total");
  return true;
}

// Byte and operation counters of one disk or of all disks together.
struct kvr_kstat_t {
  uint64_t nread;
  uint64_t nwritten;
  uint64_t reads;
  uint64_t writes;
};

void add_io(kvr_kstat_t *zk, const kstat_t *ksp) {
  const auto *io = static_cast<const kstat_io_t *>(ksp->ks_data);
  zk->nread += io->nread;
  zk->nwritten += io->nwritten;
  zk->reads += io->reads;
  zk->writes += io->writes;
}

// Fills `zk` with the counters of the I/O record `name`, or with the sum
// over every whole disk when `name` is empty (zeros when there is none).
int get_kstat_io(const char *name, kvr_kstat_t *zk) {
  kstat_handle kc;
  if (kc.get() == nullptr) return FAIL;
  *zk = {};
  if (name[0] != '\0') {
    kstat_t *ksp = kstat_lookup(kc.get(), nullptr, -1, name);
    if (ksp == nullptr || ksp->ks_type != KSTAT_TYPE_IO || kstat_read(kc.get(), ksp, nullptr) == -1) return FAIL;
    add_io(zk, ksp);
    return SUCCEED;
  }
  for (kstat_t *ksp = kvr_kstat_first_disk(kc.get()); ksp != nullptr; ksp = kvr_kstat_next_alike(ksp)) {
    if (strcmp(ksp->ks_class, "disk") == 0 && kstat_read(kc.get(), ksp, nullptr) != -1) add_io(zk, ksp);
  }
  return SUCCEED;
}

// The disk modes get the device ("" for every disk).
constexpr kvr_metric_func_t VFS_DEV_READ_BYTES = figure_mode<kvr_kstat_t, get_kstat_io, &kvr_kstat_t::nread>;
constexpr kvr_metric_func_t VFS_DEV_READ_OPERATIONS =
    figure_mode<kvr_kstat_t, get_kstat_io, &kvr_kstat_t::reads>;
constexpr kvr_metric_func_t VFS_DEV_WRITE_BYTES =
    figure_mode<kvr_kstat_t, get_kstat_io, &kvr_kstat_t::nwritten>;
constexpr kvr_metric_func_t VFS_DEV_WRITE_OPERATIONS =
    figure_mode<kvr_kstat_t, get_kstat_io, &kvr_kstat_t::writes>;

constexpr MODE_FUNCTION dev_read_modes[] = {
    {"bytes", VFS_DEV_READ_BYTES}, {"operations", VFS_DEV_READ_OPERATIONS}, {nullptr, nullptr}};
constexpr MODE_FUNCTION dev_write_modes[] = {
    {"bytes", VFS_DEV_WRITE_BYTES}, {"operations", VFS_DEV_WRITE_OPERATIONS}, {nullptr, nullptr}};

// The parameters of the disk items: a device ("all" or unreadable: every
// disk) and a mode ("bytes" when unreadable or empty), dispatched through `fl`.
int process_mode_function(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result,
                          const MODE_FUNCTION *fl) {
  if (too_many_params(param, 2)) return SYSINFO_FAIL;
  char device[MAX_STRING_LEN], mode[16];
  if (!param_text(param, 1, device, sizeof(device)) || strcmp(device, "all") == 0) device[0] = '\0';
  param_text_or(param, 2, mode, sizeof(mode), "bytes");
  return dispatch_mode_function(fl, mode, cmd, device, flags, result);
}

}  // namespace

int VFS_FS_DISCOVERY(const char *, const char *, unsigned, AGENT_RESULT *result) {
  discovery_json j;
  kvr_json_addarray(j.get(), "data");
  kvr_file_owner fp(kvr_mnttab_open());
  if (fp != nullptr) {
    mnttab mt;
    while (getmntent(fp.get(), &mt) != -1) {
      kvr_json_addobject(j.get(), nullptr);
      kvr_json_addstring(j.get(), "{#FSNAME}", mt.mnt_mountp, KVR_JSON_TYPE_STRING);
      kvr_json_addstring(j.get(), "{#FSTYPE}", mt.mnt_fstype, KVR_JSON_TYPE_STRING);
      kvr_json_close(j.get());
    }
  }
  kvr_json_close(j.get());
  // Without a mount table the empty list is still the result's text.
  SET_STR_RESULT(result, kvr_strdup(nullptr, j.get()->buffer));
  return fp != nullptr ? SYSINFO_OK : SYSINFO_FAIL;
}

int VFS_DEV_READ(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  return process_mode_function(cmd, param, flags, result, dev_read_modes);
}

int VFS_DEV_WRITE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  return process_mode_function(cmd, param, flags, result, dev_write_modes);
}

int VFS_FS_SIZE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  char fs[MAX_STRING_LEN], mode[8];
  if (!get_fs_params(param, fs, sizeof(fs), mode, sizeof(mode))) return SYSINFO_FAIL;
  return dispatch_mode_function(fs_modes<get_fs_size_figures, get_fs_size_figures>, mode, cmd, fs, flags, result);
}

int VFS_FS_INODE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  char fs[MAX_STRING_LEN], mode[MAX_STRING_LEN];
  if (!get_fs_params(param, fs, sizeof(fs), mode, sizeof(mode))) return SYSINFO_FAIL;
  return dispatch_mode_function(fs_modes<get_inode_counts, get_inode_shares>, mode, cmd, fs, flags, result);
}
