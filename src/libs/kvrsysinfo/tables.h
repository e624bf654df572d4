// The four built-in registry tables, each ended by a row with a null key.
#pragma once

#include "kvrsysinfo/sysinfo.h"

extern const KVR_METRIC parameters_agent[];
extern const KVR_METRIC parameters_common[];
extern const KVR_METRIC parameters_specific[];
extern const KVR_METRIC parameters_simple[];
