// Kernel statistics access for the platform items: every request opens its
// own handle and closes it before it returns; no handle outlives a request
// or is shared with another process.
#pragma once

#include "kvrplatform/kstat.h"

// Owns one kernel statistics handle for the length of a request.
class kstat_handle {
 public:
  kstat_handle() : kc_(kstat_open()) {}
  ~kstat_handle() { kstat_close(kc_); }
  kstat_handle(const kstat_handle &) = delete;
  kstat_handle &operator=(const kstat_handle &) = delete;
  // Null when the open failed.
  kstat_ctl_t *get() const { return kc_; }

 private:
  kstat_ctl_t *kc_;
};

// Copies the named value `field` of the first record called `name` (any
// module and instance) into returned_data; SUCCEED, or FAIL when the
// handle, the record, its read or the value fails.
int get_kstat_named_field(const char *name, const char *field, kstat_named_t *returned_data);
