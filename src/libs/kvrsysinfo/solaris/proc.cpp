// Process items (not built yet).
#include "kvrsysinfo/solaris/proc.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(PROC_NUM)
KVR_NOT_BUILT_YET(PROC_MEM)
