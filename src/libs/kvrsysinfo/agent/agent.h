// The agent's own items: agent.hostname, agent.ping, agent.version.
#pragma once

#include "kvrsysinfo/sysinfo.h"

int AGENT_HOSTNAME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int AGENT_PING(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int AGENT_VERSION(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
