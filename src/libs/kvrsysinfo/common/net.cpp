// TCP port check (not built yet).
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(NET_TCP_PORT)
