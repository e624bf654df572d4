// swapctl(SC_AINFO) from /proc/meminfo: the total and free swap figures in
// pages, the reserved figure being what is not free. Per call, no state.
#include "kvrplatform/swapctl.h"

#include <cerrno>
#include <charconv>
#include <unistd.h>

#include "kvrplatform/procfile.h"

// Returns the kB figure of the line "name: N kB" in `text`, or false.
static bool meminfo_kb(std::string_view text, std::string_view name, uint64_t *kb) {
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    size_t digit = line.find_first_not_of(' ');
    if (digit == std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(line.data() + digit, line.data() + line.size(), *kb);
    return ec == std::errc();
  }
  return false;
}

bool kvr_parse_swapinfo(std::string_view text, uint64_t pagesize, anoninfo *ai) {
  uint64_t total_kb, free_kb;
  if (pagesize == 0 || !meminfo_kb(text, "SwapTotal", &total_kb) || !meminfo_kb(text, "SwapFree", &free_kb))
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
  char text[8192];
  if (kvr_read_proc_file("/proc/meminfo", text, sizeof(text)) < 0) return -1;
  if (!kvr_parse_swapinfo(text, static_cast<uint64_t>(getpagesize()), static_cast<anoninfo *>(arg))) {
    errno = EIO;
    return -1;
  }
  return 0;
}
