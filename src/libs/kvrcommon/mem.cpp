// Allocation helpers: up to 10 immediate attempts, then a critical log line
// and exit with status 255, so callers never see a null pointer.
#include "kvrcommon/mem.h"

#include <cstdlib>
#include <cstring>

#include "kvrcommon/logsink.h"

namespace {

constexpr int kAttempts = 10;
constexpr int kOutOfMemoryStatus = 255;

// Taking the allocator as a callable lets the four public functions share one retry loop. Null
// after the last try is passed back, and each caller turns it into out_of_memory.
template <typename Alloc>
void *attempt(Alloc alloc) {
  void *ptr = nullptr;
  for (int i = 0; i < kAttempts && ptr == nullptr; i++) ptr = alloc();
  return ptr;
}

[[noreturn]] void out_of_memory(const char *fn, const char *filename, int line, size_t size) {
  kvr_log_common(LVL_CRIT, "[file:%s,line:%d] %s: out of memory. Requested %u bytes.", filename, line, fn,
             static_cast<unsigned>(size));
  exit(kOutOfMemoryStatus);
}

// Only logs: the caller goes on to allocate a new block, and the old one is neither freed nor
// reused.
void report_allocated(const char *fn, const void *old, const char *filename, int line) {
  if (old != nullptr)
    kvr_log_common(LVL_CRIT,
               "[file:%s,line:%d] %s: allocating already allocated memory. Please report this to "
               "Kavrel developers.",
               filename, line, fn);
}

}  // namespace

void *kvr_malloc(void *old, size_t size, const char *filename, int line) {
  report_allocated("kvr_malloc", old, filename, line);
  // malloc(0) may return null, which would look like a failed attempt and end the process.
  if (size == 0) size = 1;
  void *ptr = attempt([size] { return malloc(size); });
  if (ptr == nullptr) out_of_memory("kvr_malloc", filename, line, size);
  return ptr;
}

void *kvr_calloc(void *old, size_t nmemb, size_t size, const char *filename, int line) {
  report_allocated("kvr_calloc", old, filename, line);
  if (nmemb == 0) nmemb = 1;
  if (size == 0) size = 1;
  void *ptr = attempt([nmemb, size] { return calloc(nmemb, size); });
  if (ptr == nullptr) out_of_memory("kvr_calloc", filename, line, size);
  return ptr;
}

void *kvr_realloc(void *old, size_t size, const char *filename, int line) {
  // realloc to size 0 may free `old` and return null, and the next attempt would then pass a freed
  // pointer.
  if (size == 0) size = 1;
  // A failed realloc leaves `old` intact, so each attempt can pass it again.
  void *ptr = attempt([old, size] { return realloc(old, size); });
  if (ptr == nullptr) out_of_memory("kvr_realloc", filename, line, size);
  return ptr;
}

char *kvr_strdup(char *old, const char *str, const char *filename, int line) {
  // Released before `str` is read, hence the ban on overlap; null is fine here.
  free(old);
  void *ptr = attempt([str] { return static_cast<void *>(strdup(str)); });
  if (ptr == nullptr) out_of_memory("kvr_strdup", filename, line, strlen(str) + 1);
  return static_cast<char *>(ptr);
}
