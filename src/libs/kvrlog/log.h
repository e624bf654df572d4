// The agent's one logging call. Messages go to the log file (shared by all
// processes, guarded by mutex 0 of the agent's semaphore set), to the system
// log, or, while no log is open, to standard error through kvr_error.
#pragma once

#include <cstdarg>

#include "kvrcommon/logsink.h"

inline constexpr int LOG_DEST_NONE = 0;
inline constexpr int LOG_DEST_SYSLOG = 1;
inline constexpr int LOG_DEST_FILE = 2;

// Returns SUCCEED, or FAIL after a kvr_error line when the log file cannot be
// used (the log's mutex is then removed again).
int kavrel_open_log(int type, int level, const char *filename);
void kavrel_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kavrel_vlog(int level, const char *fmt, va_list args);
void kavrel_close_log();
// Points stdin at /dev/null and stdout/stderr at `filename` (or /dev/null)
// and returns SUCCEED; FAIL after a kvr_error line when the target cannot be
// opened, the streams then staying where they were.
int redirect_std(const char *filename);
