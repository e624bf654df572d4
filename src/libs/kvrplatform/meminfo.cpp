// Figures of the kernel's memory summary, looked up by name in one read of
// /proc/meminfo. Per call, no state.
#include "kvrplatform/meminfo.h"

#include <cerrno>

#include "kvrplatform/text.h"

bool kvr_meminfo_read(char *buf, size_t size) { return kvr_text_read("/proc/meminfo", buf, size) >= 0; }

bool kvr_meminfo_kb(std::string_view text, std::string_view name, uint64_t *kb) {
  while (!text.empty()) {
    std::string_view line = kvr_next_line(&text);
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    return kvr_parse_number(kvr_next_word(&line), kb);
  }
  return false;
}

int kvr_mem_available(uint64_t *bytes) {
  char text[KVR_MEMINFO_LEN];
  uint64_t kb;
  if (!kvr_meminfo_read(text, sizeof(text))) return -1;
  if (!kvr_meminfo_kb(text, "MemAvailable", &kb)) {
    errno = EIO;
    return -1;
  }
  *bytes = kb * 1024;
  return 0;
}
