// Defines an item function that is registered but not built yet: it always
// fails, so the key answers "KVR_NOTSUPPORTED".
#pragma once

#include "kvrsysinfo/sysinfo.h"

#define KVR_NOT_BUILT_YET(name) \
  int name(const char *, const char *, unsigned, AGENT_RESULT *) { return SYSINFO_FAIL; }
