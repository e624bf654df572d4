// Heap allocation that never returns null: after 10 failed attempts the
// process logs a critical line and exits with status -1. The calling site's
// file and line are captured automatically for the messages.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
using kvr_source_location = std::source_location;
#else
// Compilers whose standard library lacks std::source_location (clang 14 with
// libstdc++ 12, used for the fuzz builds) get the two fields used here.
struct kvr_source_location {
  static constexpr kvr_source_location current(const char *file = __builtin_FILE(),
                                               unsigned line = __builtin_LINE()) noexcept {
    return kvr_source_location{file, line};
  }
  constexpr const char *file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  const char *file_;
  unsigned line_;
};
#endif

// Returns `size` uninitialised bytes (1 when size is 0). A non-null `old` is
// reported as a programming error and left alone.
void *kvr_malloc(void *old, size_t size, kvr_source_location loc = kvr_source_location::current());
// Returns nmemb x size zeroed bytes; a non-null `old` is reported and left alone.
void *kvr_calloc(void *old, size_t nmemb, size_t size,
                 kvr_source_location loc = kvr_source_location::current());
// Resizes `old` (may be null); `old` is invalid afterwards.
void *kvr_realloc(void *old, size_t size, kvr_source_location loc = kvr_source_location::current());
// Frees `old` when not null and returns a heap copy of `str`; `str` must not
// lie inside `old`.
char *kvr_strdup(char *old, const char *str, kvr_source_location loc = kvr_source_location::current());

// Frees `ptr` when not null and sets it to null.
template <typename T>
inline void kvr_free(T *&ptr) {
  if (ptr != nullptr) {
    ::free(const_cast<void *>(static_cast<const void *>(ptr)));
    ptr = nullptr;
  }
}
