// Memory and swap items: physical and free memory from sysconf, available
// memory from the kernel's own estimate, swap space from swapctl, swap
// activity from the per-processor kernel statistics. Each
// request asks afresh; only the page size of the swap figures is kept, per
// process.
#include "kvrsysinfo/solaris/memory.h"

#include <cstring>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrplatform/meminfo.h"
#include "kvrplatform/swapctl.h"
#include "kvrsysinfo/params.h"
#include "kvrsysinfo/solaris/kstat_access.h"
#include "kvrsysinfo/solaris/mode.h"

namespace {

// Physical and available pages and the page size; false when the system
// cannot tell.
struct phys_memory {
  double pages;
  double avail;
  double pagesize;
};

bool get_phys_memory(phys_memory *m) {
  long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages < 0 || avail < 0 || size < 0) return false;
  m->pages = static_cast<double>(pages);
  m->avail = static_cast<double>(avail);
  m->pagesize = static_cast<double>(size);
  return true;
}

// Answers one memory figure computed by `figure`, in bytes or percent.
template <typename Figure>
int memory_figure(Figure figure) {
  phys_memory m;
  if (!get_phys_memory(&m)) return SYSINFO_FAIL;
  return figure(m) ? SYSINFO_OK : SYSINFO_FAIL;
}

int VM_MEMORY_TOTAL(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return memory_figure([result](const phys_memory &m) {
    SET_UI64_RESULT(result, static_cast<uint64_t>(m.pages * m.pagesize));
    return true;
  });
}

// The pages not in use at all.
int VM_MEMORY_FREE(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return memory_figure([result](const phys_memory &m) {
    SET_UI64_RESULT(result, static_cast<uint64_t>(m.avail * m.pagesize));
    return true;
  });
}

// What new work can have without swapping: free pages plus the caches and
// buffers the kernel would give back, as the kernel itself estimates it. The
// free figure alone would make a healthy host with a large page cache look
// short of memory.
int VM_MEMORY_AVAILABLE(const char *, const char *, unsigned, AGENT_RESULT *result) {
  uint64_t available;
  if (kvr_mem_available(&available) != 0) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, available);
  return SYSINFO_OK;
}

int VM_MEMORY_USED(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return memory_figure([result](const phys_memory &m) {
    SET_UI64_RESULT(result, static_cast<uint64_t>((m.pages - m.avail) * m.pagesize));
    return true;
  });
}

int VM_MEMORY_PUSED(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return memory_figure([result](const phys_memory &m) {
    if (m.pages == 0) return false;
    SET_DBL_RESULT(result, (m.pages - m.avail) / m.pages * 100.0);
    return true;
  });
}

int VM_MEMORY_PAVAILABLE(const char *, const char *, unsigned, AGENT_RESULT *result) {
  uint64_t available;
  if (kvr_mem_available(&available) != 0) return SYSINFO_FAIL;
  return memory_figure([result, available](const phys_memory &m) {
    if (m.pages == 0) return false;
    SET_DBL_RESULT(result, static_cast<double>(available) / (m.pages * m.pagesize) * 100.0);
    return true;
  });
}

constexpr MODE_FUNCTION memory_modes[] = {
    {"total", VM_MEMORY_TOTAL}, {"free", VM_MEMORY_FREE},   {"used", VM_MEMORY_USED},
    {"pused", VM_MEMORY_PUSED}, {"available", VM_MEMORY_AVAILABLE}, {"pavailable", VM_MEMORY_PAVAILABLE},
    {nullptr, nullptr},
};

// Stores the swap space and the part of it reserved, in bytes; FAIL when
// swapctl fails.
int get_swapinfo(uint64_t *total, uint64_t *used) {
  static uint64_t pagesize = 0;
  anoninfo ai;
  if (swapctl(SC_AINFO, &ai) == -1) return FAIL;
  if (pagesize == 0) pagesize = static_cast<uint64_t>(getpagesize());
  *total = ai.ani_max * pagesize;
  *used = ai.ani_resv * pagesize;
  return SUCCEED;
}

// Answers one swap figure computed by `figure` from total and used bytes.
template <typename Figure>
int swap_figure(Figure figure) {
  uint64_t total, used;
  if (get_swapinfo(&total, &used) != SUCCEED) return SYSINFO_FAIL;
  return figure(total, used) ? SYSINFO_OK : SYSINFO_FAIL;
}

int SYSTEM_SWAP_TOTAL(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return swap_figure([result](uint64_t total, uint64_t) {
    SET_UI64_RESULT(result, total);
    return true;
  });
}

int SYSTEM_SWAP_FREE(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return swap_figure([result](uint64_t total, uint64_t used) {
    SET_UI64_RESULT(result, total - used);
    return true;
  });
}

int SYSTEM_SWAP_PUSED(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return swap_figure([result](uint64_t total, uint64_t used) {
    if (total == 0) return false;
    SET_DBL_RESULT(result, 100.0 * static_cast<double>(used) / static_cast<double>(total));
    return true;
  });
}

int SYSTEM_SWAP_PFREE(const char *, const char *, unsigned, AGENT_RESULT *result) {
  return swap_figure([result](uint64_t total, uint64_t used) {
    if (total == 0) return false;
    SET_DBL_RESULT(result, 100.0 * static_cast<double>(total - used) / static_cast<double>(total));
    return true;
  });
}

constexpr MODE_FUNCTION swap_size_modes[] = {
    {"total", SYSTEM_SWAP_TOTAL}, {"free", SYSTEM_SWAP_FREE}, {"pused", SYSTEM_SWAP_PUSED},
    {"pfree", SYSTEM_SWAP_PFREE}, {nullptr, nullptr},
};

// Adds every processor's swap counters to the accumulators given (null for
// those not wanted); FAIL when no processor record could be read.
int get_swap_io(double *swapin, double *pgswapin, double *swapout, double *pgswapout) {
  kstat_handle kc;
  if (kc.get() == nullptr) return FAIL;
  int cpus = 0;
  for (kstat_t *ksp = kvr_kstat_first_cpu(kc.get()); ksp != nullptr; ksp = kvr_kstat_next_alike(ksp)) {
    if (kstat_read(kc.get(), ksp, nullptr) == -1) continue;
    const cpu_vminfo_t &vm = static_cast<const cpu_stat_t *>(ksp->ks_data)->cpu_vminfo;
    if (swapin != nullptr) *swapin += static_cast<double>(vm.swapin);
    if (pgswapin != nullptr) *pgswapin += static_cast<double>(vm.pgswapin);
    if (swapout != nullptr) *swapout += static_cast<double>(vm.swapout);
    if (pgswapout != nullptr) *pgswapout += static_cast<double>(vm.pgswapout);
    cpus++;
  }
  return cpus > 0 ? SUCCEED : FAIL;
}

// The common part of system.swap.in and system.swap.out: only the whole swap
// space ("all") is known; "count" sums the operations, "pages" the pages.
int swap_io_item(const char *param, AGENT_RESULT *result, bool in) {
  if (too_many_params(param, 2)) return SYSINFO_FAIL;
  char swapdev[MAX_STRING_LEN], mode[MAX_STRING_LEN];
  if (!param_text(param, 1, swapdev, sizeof(swapdev))) return SYSINFO_FAIL;
  if (swapdev[0] != '\0' && strcmp(swapdev, "all") != 0) return SYSINFO_FAIL;
  param_text_or(param, 2, mode, sizeof(mode), "count");
  if (strcmp(mode, "count") != 0 && strcmp(mode, "pages") != 0) return SYSINFO_FAIL;
  bool pages = mode[0] == 'p';
  double sum = 0.0;
  double *ops = pages ? nullptr : &sum, *pgs = pages ? &sum : nullptr;
  if ((in ? get_swap_io(ops, pgs, nullptr, nullptr) : get_swap_io(nullptr, nullptr, ops, pgs)) != SUCCEED)
    return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(sum));
  return SYSINFO_OK;
}

}  // namespace

int VM_MEMORY_SIZE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  if (too_many_params(param, 1)) return SYSINFO_FAIL;
  char mode[MAX_STRING_LEN];
  param_text_or(param, 1, mode, sizeof(mode), "total");
  return dispatch_mode_function(memory_modes, mode, cmd, param, flags, result);
}

int SYSTEM_SWAP_SIZE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  if (too_many_params(param, 2)) return SYSINFO_FAIL;
  char swapdev[MAX_STRING_LEN];
  // Only the whole swap space is known; a device too long to read counts as
  // not given.
  if (param_text(param, 1, swapdev, sizeof(swapdev)) && swapdev[0] != '\0' && strcmp(swapdev, "all") != 0)
    return SYSINFO_FAIL;
  char mode[MAX_STRING_LEN];
  param_text_or(param, 2, mode, sizeof(mode), "free");
  return dispatch_mode_function(swap_size_modes, mode, cmd, param, flags, result);
}

int SYSTEM_SWAP_IN(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return swap_io_item(param, result, true);
}

int SYSTEM_SWAP_OUT(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  return swap_io_item(param, result, false);
}
