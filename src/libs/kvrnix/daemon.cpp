// Daemon start-up.
#include "kvrnix/daemon.h"

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"

int daemon_start(int /*allow_root*/) {
  kvr_error("the daemon mode is not available in this build; use -p or -t");
  return FAIL;
}
