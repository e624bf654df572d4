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
#include "kvrsysinfo/params.h"
#include "kvrsysinfo/solaris/discovery_json.h"
#include "kvrsysinfo/solaris/kstat_access.h"
#include "kvrsysinfo/solaris/mode.h"

namespace {

int statvfs_retry(const char *fs, struct statvfs *s) {
  int rc;
  do rc = statvfs(fs, s);
  while (rc != 0 && errno == EINTR);
  return rc;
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

int fs_size_ui64(const char *fs, AGENT_RESULT *result, uint64_t *total, uint64_t *free, uint64_t *used) {
  if (get_fs_size_stat(fs, total, free, used, nullptr, nullptr) != SUCCEED) return SYSINFO_FAIL;
  uint64_t *wanted = total != nullptr ? total : free != nullptr ? free : used;
  SET_UI64_RESULT(result, *wanted);
  return SYSINFO_OK;
}

int fs_size_dbl(const char *fs, AGENT_RESULT *result, double *pfree, double *pused) {
  if (get_fs_size_stat(fs, nullptr, nullptr, nullptr, pfree, pused) != SUCCEED) return SYSINFO_FAIL;
  SET_DBL_RESULT(result, pfree != nullptr ? *pfree : *pused);
  return SYSINFO_OK;
}

int VFS_FS_FREE(const char *, const char *fs, unsigned, AGENT_RESULT *result) {
  uint64_t v;
  return fs_size_ui64(fs, result, nullptr, &v, nullptr);
}

int VFS_FS_TOTAL(const char *, const char *fs, unsigned, AGENT_RESULT *result) {
  uint64_t v;
  return fs_size_ui64(fs, result, &v, nullptr, nullptr);
}

int VFS_FS_USED(const char *, const char *fs, unsigned, AGENT_RESULT *result) {
  uint64_t v;
  return fs_size_ui64(fs, result, nullptr, nullptr, &v);
}

int VFS_FS_PFREE(const char *, const char *fs, unsigned, AGENT_RESULT *result) {
  double v;
  return fs_size_dbl(fs, result, &v, nullptr);
}

int VFS_FS_PUSED(const char *, const char *fs, unsigned, AGENT_RESULT *result) {
  double v;
  return fs_size_dbl(fs, result, nullptr, &v);
}

constexpr MODE_FUNCTION fs_size_modes[] = {
    {"free", VFS_FS_FREE},   {"total", VFS_FS_TOTAL}, {"used", VFS_FS_USED},
    {"pfree", VFS_FS_PFREE}, {"pused", VFS_FS_PUSED}, {nullptr, nullptr},
};

// The inode figures: the mode function gets the path as a parameter list
// of its own, of which it takes the only parameter.
struct inode_figures {
  double total, free, used;
};

int get_inode_figures(const char *param, inode_figures *f) {
  char fs[MAX_STRING_LEN];
  if (too_many_params(param, 1) || !param_text(param, 1, fs, sizeof(fs))) return FAIL;
  return get_fs_inodes_stat(fs, &f->total, &f->free, &f->used);
}

int inode_count(const char *param, AGENT_RESULT *result, double inode_figures::*field) {
  inode_figures f;
  if (get_inode_figures(param, &f) != SUCCEED) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(f.*field));
  return SYSINFO_OK;
}

// A file system without inodes (total 0) has no meaningful share: the
// percentage modes fail there rather than answer a division by zero.
int inode_share(const char *param, AGENT_RESULT *result, double inode_figures::*field) {
  inode_figures f;
  if (get_inode_figures(param, &f) != SUCCEED || f.total == 0) return SYSINFO_FAIL;
  SET_DBL_RESULT(result, 100.0 * f.*field / f.total);
  return SYSINFO_OK;
}

int VFS_FS_INODE_FREE(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return inode_count(param, result, &inode_figures::free);
}

int VFS_FS_INODE_TOTAL(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return inode_count(param, result, &inode_figures::total);
}

int VFS_FS_INODE_USED(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return inode_count(param, result, &inode_figures::used);
}

int VFS_FS_INODE_PFREE(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return inode_share(param, result, &inode_figures::free);
}

int VFS_FS_INODE_PUSED(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return inode_share(param, result, &inode_figures::used);
}

constexpr MODE_FUNCTION fs_inode_modes[] = {
    {"free", VFS_FS_INODE_FREE},   {"total", VFS_FS_INODE_TOTAL}, {"used", VFS_FS_INODE_USED},
    {"pfree", VFS_FS_INODE_PFREE}, {"pused", VFS_FS_INODE_PUSED}, {nullptr, nullptr},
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

// Answers the counter `field` of the disk named by the parameter string.
int dev_counter(const char *device, AGENT_RESULT *result, uint64_t kvr_kstat_t::*field) {
  kvr_kstat_t zk;
  if (get_kstat_io(device, &zk) != SUCCEED) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, zk.*field);
  return SYSINFO_OK;
}

int VFS_DEV_READ_BYTES(const char *, const char *device, unsigned, AGENT_RESULT *result) {
  return dev_counter(device, result, &kvr_kstat_t::nread);
}

int VFS_DEV_READ_OPERATIONS(const char *, const char *device, unsigned, AGENT_RESULT *result) {
  return dev_counter(device, result, &kvr_kstat_t::reads);
}

int VFS_DEV_WRITE_BYTES(const char *, const char *device, unsigned, AGENT_RESULT *result) {
  return dev_counter(device, result, &kvr_kstat_t::nwritten);
}

int VFS_DEV_WRITE_OPERATIONS(const char *, const char *device, unsigned, AGENT_RESULT *result) {
  return dev_counter(device, result, &kvr_kstat_t::writes);
}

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
  return dispatch_mode_function(fs_size_modes, mode, cmd, fs, flags, result);
}

int VFS_FS_INODE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  char fs[MAX_STRING_LEN], mode[MAX_STRING_LEN];
  if (!get_fs_params(param, fs, sizeof(fs), mode, sizeof(mode))) return SYSINFO_FAIL;
  return dispatch_mode_function(fs_inode_modes, mode, cmd, fs, flags, result);
}
