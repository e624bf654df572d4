// Mode dispatch of the platform items: a table of MODE_FUNCTION rows ended by
// a null mode, searched for the requested word.
#pragma once

#include "kvrsysinfo/sysinfo.h"

// Calls the function of the first row of `fl` whose mode equals `mode`
// (exact, case-sensitive) with the remaining arguments and returns its
// answer; SYSINFO_FAIL when no row matches.
int dispatch_mode_function(const MODE_FUNCTION *fl, const char *mode, const char *cmd, const char *param,
                           unsigned flags, AGENT_RESULT *result);
