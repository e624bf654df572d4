// Memory and swap items (not built yet).
#include "kvrsysinfo/solaris/memory.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(VM_MEMORY_SIZE)
KVR_NOT_BUILT_YET(SYSTEM_SWAP_SIZE)
KVR_NOT_BUILT_YET(SYSTEM_SWAP_IN)
KVR_NOT_BUILT_YET(SYSTEM_SWAP_OUT)
