// TCP service checks (net.tcp.service, net.tcp.service.perf): whether a
// well-known service answers as expected, and how long that took.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// The shared body of both keys (service[,ip][,port]); `default_addr` is the
// host when none is given, `perf` selects the seconds-taken result.
int check_service(const char *param, const char *default_addr, AGENT_RESULT *result, int perf);

int CHECK_SERVICE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int CHECK_SERVICE_PERF(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
