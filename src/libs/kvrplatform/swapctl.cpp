// swapctl(SC_AINFO) from /proc/meminfo: the total and free swap figures in
// pages, the reserved figure being what is not free. Per call, no state.
#include "kvrplatform/swapctl.h"

#include <cerrno>
#include <unistd.h>

#include "kvrplatform/meminfo.h"

bool kvr_parse_swapinfo(std::string_view text, uint64_t pagesize, anoninfo *ai) {
  uint64_t total_kb, free_kb;
  if (pagesize == 0 || !kvr_meminfo_kb(text, "SwapTotal", &total_kb) || !kvr_meminfo_kb(text, "SwapFree", &free_kb))
    return false;
  if (free_kb > total_kb) free_kb = total_kb;
  ai->ani_max = total_kb * 1024 / pagesize;
  ai->ani_free = free_kb * 1024 / pagesize;
  ai->ani_resv = ai->ani_max - ai->ani_free;
  return true;
}

int swapctl(int cmd, void *arg) {
  if (cmd != SC_AINFO || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char text[KVR_MEMINFO_LEN];
  if (!kvr_meminfo_read(text, sizeof(text))) return -1;
  if (!kvr_parse_swapinfo(text, static_cast<uint64_t>(getpagesize()), static_cast<anoninfo *>(arg))) {
    errno = EIO;
    return -1;
  }
  return 0;
}
