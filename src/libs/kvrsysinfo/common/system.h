// Command-based items: system.run, user parameters and the fixed shell commands.
#pragma once

#include "kvrsysinfo/sysinfo.h"

int SYSTEM_LOCALTIME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_RUN(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_HOSTNAME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_UNAME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_USERS_NUM(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int ONLY_ACTIVE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int EXECUTE_USER_PARAMETER(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
