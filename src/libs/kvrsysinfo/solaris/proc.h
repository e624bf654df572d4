// Process items.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// Declares the two process item handlers in the kvr_metric_func_t signature, so that registry rows
// can point at them.
int PROC_NUM(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int PROC_MEM(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
