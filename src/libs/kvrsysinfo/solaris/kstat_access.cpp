// The named-value helper of the platform items; it keeps no state between
// requests and shares nothing with other processes.
#include "kvrsysinfo/solaris/kstat_access.h"

#include "kvrcommon/codes.h"

int get_kstat_named_field(const char *name, const char *field, kstat_named_t *returned_data) {
  kstat_handle kc;
  if (kc.get() == nullptr) return FAIL;
  kstat_t *ksp = kstat_lookup(kc.get(), nullptr, -1, name);
  if (ksp == nullptr || kstat_read(kc.get(), ksp, nullptr) == -1) return FAIL;
  auto *kn = static_cast<kstat_named_t *>(kstat_data_lookup(ksp, field));
  if (kn == nullptr) return FAIL;
  *returned_data = *kn;
  return SUCCEED;
}
