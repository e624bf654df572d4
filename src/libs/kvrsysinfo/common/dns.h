// DNS items (net.dns, net.dns.record and their TCP forms): one query through
// the system's stub resolver, bounded as a whole by the Timeout setting.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// The name looked up when the zone parameter is absent or empty; the print
// mode asks the configured resolver about it too.
#define KVR_DNS_DEFAULT_ZONE "example.com"

int NET_DNS(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int NET_DNS_RECORD(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
