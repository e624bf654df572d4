// Command-based items: system.run, user parameters and the fixed shell
// commands, plus the local time and the keys only active checks can answer.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// In these three the second argument is the command text to run (with the
// Timeout setting as its time limit).
// Stores the output, trimmed of trailing blanks and line ends, as text;
// SYSINFO_FAIL with the error text as message, or without one for no output.
int EXECUTE_STR(const char *cmd, const char *command, unsigned flags, AGENT_RESULT *result);
// EXECUTE_STR converted to an unsigned integer; a non-numeric output stays in
// the result as text with SYSINFO_FAIL.
int EXECUTE_INT(const char *cmd, const char *command, unsigned flags, AGENT_RESULT *result);
// EXECUTE_STR, where an empty output is the empty text.
int EXECUTE_USER_PARAMETER(const char *cmd, const char *command, unsigned flags, AGENT_RESULT *result);

int SYSTEM_LOCALTIME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_RUN(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_HOSTNAME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_UNAME(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_USERS_NUM(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int ONLY_ACTIVE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
