// Web page items (not built yet).
#include "kvrsysinfo/common/http.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(WEB_PAGE_GET)
KVR_NOT_BUILT_YET(WEB_PAGE_PERF)
KVR_NOT_BUILT_YET(WEB_PAGE_REGEXP)
