// TCP service checks (not built yet).
#include "kvrsysinfo/simple/simple.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(CHECK_SERVICE)
KVR_NOT_BUILT_YET(CHECK_SERVICE_PERF)
