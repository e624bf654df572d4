// Memory and swap items.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// Answers memory and swap items from fresh system figures, setting result only on success.
int VM_MEMORY_SIZE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_SWAP_SIZE(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
// Sums over all processors; the second parameter picks "count" (default) or "pages".
int SYSTEM_SWAP_IN(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int SYSTEM_SWAP_OUT(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
