// TCP service checks (net.tcp.service, net.tcp.service.perf).
#pragma once

#include "kvrsysinfo/sysinfo.h"

int CHECK_SERVICE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int CHECK_SERVICE_PERF(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
