// Mode dispatch shared by the memory, file system and network items.
#include "kvrsysinfo/solaris/mode.h"

#include <cstring>

int dispatch_mode_function(const MODE_FUNCTION *fl, const char *mode, const char *cmd, const char *param,
                           unsigned flags, AGENT_RESULT *result) {
  for (; fl->mode != nullptr; fl++) {
    if (strcmp(fl->mode, mode) == 0) return fl->function(cmd, param, flags, result);
  }
  return SYSINFO_FAIL;
}
