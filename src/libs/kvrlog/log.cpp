// Logging before a destination is opened: messages that pass the level filter
// go to standard error. The file and system-log destinations come with the
// runtime.
#include "kvrlog/log.h"

#include <cstdarg>
#include <cstdio>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"

static int log_level = LVL_WARN;

int kavrel_open_log(int /*type*/, int level, const char * /*filename*/) {
  log_level = level;
  return SUCCEED;
}

void kavrel_log(int level, const char *fmt, ...) {
  if (level != LVL_INFO && (level == LVL_EMPTY || level > log_level)) return;
  char message[65536];
  va_list args;
  va_start(args, fmt);
  kvr_vsnprintf(message, sizeof(message), fmt, args);
  va_end(args);
  kvr_error("%s", message);
}

void kavrel_close_log() {}

void redirect_std(const char * /*filename*/) {}
