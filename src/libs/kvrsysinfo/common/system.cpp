// Command-based items and the local time. Commands run in the evaluating
// process under its alarm clock; nothing is shared with other processes.
#include "kvrsysinfo/common/system.h"

#include <cassert>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrexec/execute.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/params.h"

// Runs shell commands and stores their output as item values, and also reports the local time.
// EXECUTE_STR does the work for the command items: it clears the result, runs the command and
// keeps the trimmed output as text. EXECUTE_INT and EXECUTE_USER_PARAMETER call it and then
// reinterpret its result, relying on result->type to see what it left behind.
int EXECUTE_STR(const char *, const char *command, unsigned, AGENT_RESULT *result) {
  assert(result != nullptr);
  init_result(result);
  char *output = nullptr;
  char error[MAX_STRING_LEN];
  int ret = SYSINFO_FAIL;
  if (kvr_execute(command, &output, error, sizeof(error), CONFIG_TIMEOUT) != SUCCEED) {
    SET_MSG_RESULT(result, kvr_strdup(nullptr, error));
    return SYSINFO_FAIL;
  }
  kvr_rtrim(output, " \t\r\n");
  kavrel_log(LVL_DEBUG, "Run remote command [%s] Result [%d] [%.20s]...", command, static_cast<int>(strlen(output)),
             output);
  // Trimming came first, so output of nothing but blanks or line ends counts as none. The result
  // then stays without any type, which EXECUTE_USER_PARAMETER looks for.
  if (*output != '\0') {
    SET_TEXT_RESULT(result, kvr_strdup(nullptr, output));
    ret = SYSINFO_OK;
  }
  kvr_free(output);
  return ret;
}

int EXECUTE_USER_PARAMETER(const char *cmd, const char *command, unsigned flags, AGENT_RESULT *result) {
  int ret = EXECUTE_STR(cmd, command, flags, result);
  // A command that failed to run has set a message, so its type is not 0 and the failure is passed
  // on. Type 0 means that it ran but printed nothing.
  if (ret == SYSINFO_FAIL && result->type == 0) {
    // A user parameter without output answers the empty value.
    SET_TEXT_RESULT(result, kvr_strdup(nullptr, ""));
    ret = SYSINFO_OK;
  }
  return ret;
}

int EXECUTE_INT(const char *cmd, const char *command, unsigned flags, AGENT_RESULT *result) {
  if (EXECUTE_STR(cmd, command, flags, result) != SYSINFO_OK) return SYSINFO_FAIL;
  if (get_result_value_by_type(result, RESULT_UI64) == nullptr) {
    kavrel_log(LVL_WARN, "Remote command [%s] result is not unsigned integer", command);
    return SYSINFO_FAIL;
  }
  // The number is saved before free_result drops the text it came from, so that the result ends up
  // holding the integer alone.
  uint64_t value = result->ui64;
  free_result(result);
  SET_UI64_RESULT(result, value);
  return SYSINFO_OK;
}

int SYSTEM_RUN(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result) {
  // Requests flagged EVAL_LOCAL may run commands even when the setting turns remote commands off.
  if (CONFIG_ENABLE_REMOTE_COMMANDS != 1 && !(flags & EVAL_LOCAL)) return SYSINFO_FAIL;
  if (too_many_params(param, 2)) return SYSINFO_FAIL;
  char command[MAX_STRING_LEN];
  if (!param_text(param, 1, command, sizeof(command)) || *command == '\0') return SYSINFO_FAIL;
  kavrel_log(CONFIG_LOG_REMOTE_COMMANDS == 1 ? LVL_WARN : LVL_DEBUG, "Executing command '%s'", command);

  char mode[9];
  param_text(param, 2, mode, sizeof(mode));
  // An absent mode reads as the empty text and means "wait".
  if (*mode == '\0' || strcmp(mode, "wait") == 0) return EXECUTE_STR(cmd, command, flags, result);
  if (strcmp(mode, "nowait") != 0) return SYSINFO_FAIL;
  if (kvr_execute_nowait(command) != SUCCEED) return SYSINFO_FAIL;
  // The 1 says only that the command was started; its output and exit status are not collected.
  SET_UI64_RESULT(result, 1);
  return SYSINFO_OK;
}

int SYSTEM_HOSTNAME(const char *cmd, const char *, unsigned flags, AGENT_RESULT *result) {
  return EXECUTE_STR(cmd, "hostname", flags, result);
}

int SYSTEM_UNAME(const char *cmd, const char *, unsigned flags, AGENT_RESULT *result) {
  return EXECUTE_STR(cmd, "uname -a", flags, result);
}

int SYSTEM_USERS_NUM(const char *cmd, const char *, unsigned flags, AGENT_RESULT *result) {
  // who prints a line per login session, so a user logged in twice counts twice.
  return EXECUTE_INT(cmd, "who | wc -l", flags, result);
}

// The message reaches only direct callers, because process replaces it with its own not-supported
// text.
int ONLY_ACTIVE(const char *, const char *, unsigned, AGENT_RESULT *result) {
  SET_MSG_RESULT(result, kvr_strdup(nullptr, "Accessible only as active check!"));
  return SYSINFO_FAIL;
}

namespace {

// "YYYY-MM-DD,hh:mm:ss.mmm,+hh:mm" with the standard-time offset from UTC.
char *local_time_text() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  // localtime_r is not required to set the global timezone read below, so tzset is called
  // explicitly.
  tzset();
  localtime_r(&tv.tv_sec, &tm);
  char buffer[32];
  size_t offset = kvr_snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d,%02d:%02d:%02d.%03d,", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                               static_cast<int>(tv.tv_usec / 1000));
  // timezone counts seconds west of UTC, hence the sign change. For -19800 gmtoff is 19800, giving
  // 5 hours and 1800 / 60 = 30 minutes: "+05:30". The sign is printed separately, so the divisions
  // work on the absolute value.
  long gmtoff = -timezone;
  long absolute = gmtoff < 0 ? -gmtoff : gmtoff;
  kvr_snprintf(buffer + offset, sizeof(buffer) - offset, "%c%02d:%02d", gmtoff >= 0 ? '+' : '-',
               static_cast<int>(absolute / 3600), static_cast<int>(absolute % 3600 / 60));
  return kvr_strdup(nullptr, buffer);
}

}  // namespace

int SYSTEM_LOCALTIME(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  if (too_many_params(param, 3)) return SYSINFO_FAIL;
  char type[16];
  if (!param_text(param, 1, type, sizeof(type))) return SYSINFO_FAIL;
  if (*type == '\0' || strcmp(type, "utc") == 0) {
    SET_UI64_RESULT(result, static_cast<uint64_t>(time(nullptr)));
  } else if (strcmp(type, "local") == 0) {
    SET_STR_RESULT(result, local_time_text());
  } else {
    return SYSINFO_FAIL;
  }
  return SYSINFO_OK;
}
