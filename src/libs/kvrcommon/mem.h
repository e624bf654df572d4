// Heap allocation that never returns null: after 10 failed attempts the
// process logs a critical line and exits with status -1. The calling site's
// file and line are captured automatically for the messages.
#pragma once

#include <cstddef>
#include <cstdlib>

// Returns `size` uninitialised bytes (1 when size is 0). A non-null `old` is
// reported as a programming error and left alone.
void *kvr_malloc(void *old, size_t size, const char *filename = __builtin_FILE(),
                 int line = __builtin_LINE());
// Returns nmemb x size zeroed bytes; a non-null `old` is reported and left alone.
void *kvr_calloc(void *old, size_t nmemb, size_t size, const char *filename = __builtin_FILE(),
                 int line = __builtin_LINE());
// Resizes `old` (may be null); `old` is invalid afterwards.
void *kvr_realloc(void *old, size_t size, const char *filename = __builtin_FILE(),
                  int line = __builtin_LINE());
// Frees `old` when not null and returns a heap copy of `str`; `str` must not
// lie inside `old`.
char *kvr_strdup(char *old, const char *str, const char *filename = __builtin_FILE(),
                 int line = __builtin_LINE());

// Frees `ptr` when not null and sets it to null.
template <typename T>
inline void kvr_free(T *&ptr) {
  if (ptr != nullptr) {
    ::free(const_cast<void *>(static_cast<const void *>(ptr)));
    ptr = nullptr;
  }
}
