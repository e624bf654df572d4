// DNS items (net.dns, net.dns.record and their TCP forms).
#pragma once

#include "kvrsysinfo/sysinfo.h"

int NET_DNS(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int NET_DNS_RECORD(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
