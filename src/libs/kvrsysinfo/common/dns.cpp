// DNS items (not built yet).
#include "kvrsysinfo/common/dns.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(NET_DNS)
KVR_NOT_BUILT_YET(NET_DNS_RECORD)
