// TCP port check (net.tcp.port).
#pragma once

#include "kvrsysinfo/sysinfo.h"

int NET_TCP_PORT(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
