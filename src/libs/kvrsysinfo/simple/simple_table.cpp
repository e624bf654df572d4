// The simple table of built-in keys: the TCP service checks.
#include "kvrsysinfo/simple/simple.h"
#include "kvrsysinfo/tables.h"

const KVR_METRIC parameters_simple[] = {
    {"net.tcp.service", METRIC_HAS_PARAMS, CHECK_SERVICE, nullptr, "ssh,127.0.0.1,22"},
    {"net.tcp.service.perf", METRIC_HAS_PARAMS, CHECK_SERVICE_PERF, nullptr, "ssh,127.0.0.1,22"},
    {nullptr, 0, nullptr, nullptr, nullptr},
};
