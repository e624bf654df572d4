// The agent's one logging call and its three destinations (see log.h). The
// log file is shared by every process of the agent: each message takes mutex
// 0 of the agent's semaphore set for the size check, the rotation and the
// append, and the file is opened anew for every message so that a file moved
// or removed from outside is followed at once.
#include "kvrlog/log.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrnix/mutexs.h"

namespace {

constexpr size_t kMaxPathLen = 2048;
constexpr size_t kMessageBufferLen = 65536;
constexpr uint64_t kMegabyte = 1048576;
constexpr char kSyslogIdent[] = "Kavrel Agent (daemon)";

int log_level = LVL_WARN;
int log_type = LOG_DEST_NONE;
char log_filename[kMaxPathLen];
KVR_MUTEX log_file_access = KVR_MUTEX_NULL;
// Size of the log file at this process's previous message.
uint64_t last_seen_size = 0;

bool level_passes(int level) { return level == LVL_INFO || (level != LVL_EMPTY && level <= log_level); }

// Blocks the asynchronous signals while the log's mutex is held, so that a
// handler that logs can never wait for the mutex its own process holds; the
// message it logs is written after the interrupted one.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t saved_;
};

class LogLock {
 public:
  LogLock() { kvr_mutex_lock(__FILE__, __LINE__, &log_file_access); }
  ~LogLock() { kvr_mutex_unlock(__FILE__, __LINE__, &log_file_access); }
  LogLock(const LogLock &) = delete;
  LogLock &operator=(const LogLock &) = delete;
};

// Writes "pid:yyyymmdd:hhmmss.mmm " for the current local time.
void write_prefix(FILE *f) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  fprintf(f, "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", static_cast<long>(getpid()), local.tm_year + 1900,
          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
}

void write_line(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void write_line(FILE *f, const char *fmt, ...) {
  write_prefix(f);
  va_list args;
  va_start(args, fmt);
  vfprintf(f, fmt, args);
  va_end(args);
  fputc('\n', f);
}

// Moves the log to its ".old" name; when that fails, empties the log and
// explains why at its top.
void rotate_log() {
  char old_name[kMaxPathLen];
  kvr_snprintf(old_name, sizeof(old_name), "%s.old", log_filename);
  remove(old_name);
  if (rename(log_filename, old_name) == 0) return;
  int err = errno;
  kvr_file_owner f(fopen(log_filename, "we"));
  if (f == nullptr) return;
  write_line(f.get(), "cannot rename log file \"%s\" to \"%s\": %s", log_filename, old_name, kvr_strerror(err));
  write_line(f.get(),
             "Logfile \"%s\" size reached configured limit LogFileSize. Renaming the logfile to \"%s\" and "
             "starting a new logfile failed. The logfile was truncated and started from beginning.",
             log_filename, old_name);
}

// Rotates an oversized log and lets standard error follow a log file that has
// been replaced or emptied since this process's previous message.
void check_log_size() {
  struct stat st {};
  if (CONFIG_LOG_FILE_SIZE == 0 || stat(log_filename, &st) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > static_cast<uint64_t>(CONFIG_LOG_FILE_SIZE) * kMegabyte) rotate_log();
  if (size < last_seen_size) redirect_std(log_filename);
  last_seen_size = size;
}

void log_to_file(const char *fmt, va_list args) {
  SignalBlock blocked;
  LogLock locked;
  check_log_size();
  kvr_file_owner f(fopen(log_filename, "a+e"));
  if (f == nullptr) return;
  write_prefix(f.get());
  vfprintf(f.get(), fmt, args);
  fputc('\n', f.get());
}

int syslog_priority(int level) {
  switch (level) {
    case LVL_CRIT: return LOG_CRIT;
    case LVL_ERR: return LOG_ERR;
    case LVL_WARN: return LOG_WARNING;
    case LVL_DEBUG: return LOG_DEBUG;
    case LVL_INFO: return LOG_INFO;
    default: return -1;
  }
}

const char *stderr_format(int level) {
  switch (level) {
    case LVL_CRIT: return "ERROR: %s";
    case LVL_ERR: return "Error: %s";
    case LVL_WARN: return "Warning: %s";
    case LVL_DEBUG: return "DEBUG: %s";
    default: return "%s";
  }
}

void log_to_stream(int level, const char *message) {
  if (log_type == LOG_DEST_SYSLOG) {
    int priority = syslog_priority(level);
    if (priority != -1) syslog(priority, "%s", message);
    return;
  }
  LogLock locked;
  kvr_error(stderr_format(level), message);
}

[[noreturn]] void fail_open(const char *fmt, const char *arg, const char *error) {
  kvr_error(fmt, arg, error);
  exit(-1);
}

void open_log_file(const char *filename) {
  if (strlen(filename) >= kMaxPathLen) {
    kvr_error("too long path for logfile");
    exit(-1);
  }
  if (kvr_mutex_create_ext(&log_file_access, KVR_MUTEX_LOG, 1) == FAIL) {
    kvr_error("unable to create mutex for log file");
    exit(-1);
  }
  kvr_file_owner f(fopen(filename, "a+e"));
  if (f == nullptr) {
    const char *error = kvr_strerror(errno);
    // The semaphore set was made for this log; nothing else would remove it.
    kvr_mutex_destroy(&log_file_access);
    fail_open("unable to open log file [%s]: %s", filename, error);
  }
  log_type = LOG_DEST_FILE;
  kvr_strlcpy(log_filename, filename, sizeof(log_filename));
  last_seen_size = 0;
}

}  // namespace

int kavrel_open_log(int type, int level, const char *filename) {
  log_level = level;
  if (level == LVL_EMPTY) return SUCCEED;
  if (type == LOG_DEST_FILE && (filename == nullptr || *filename == '\0')) type = LOG_DEST_SYSLOG;
  if (type == LOG_DEST_SYSLOG) {
    log_type = LOG_DEST_SYSLOG;
    openlog(kSyslogIdent, LOG_PID, LOG_DAEMON);
  } else if (type == LOG_DEST_FILE) {
    open_log_file(filename);
  }
  return SUCCEED;
}

void kavrel_vlog(int level, const char *fmt, va_list args) {
  if (!level_passes(level)) return;
  if (log_type == LOG_DEST_FILE) {
    log_to_file(fmt, args);
  } else {
    char message[kMessageBufferLen];
    kvr_vsnprintf(message, sizeof(message), fmt, args);
    log_to_stream(level, message);
  }
}

// The helpers below the log report through it from the start of every process
// that links the log, before any log is open.
[[maybe_unused]] static const bool log_sink_installed = (kvr_set_log_sink(kavrel_vlog), true);

void kavrel_log(int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kavrel_vlog(level, fmt, args);
  va_end(args);
}

void kavrel_close_log() {
  if (log_type == LOG_DEST_SYSLOG)
    closelog();
  else if (log_type == LOG_DEST_FILE)
    kvr_mutex_destroy(&log_file_access);
  // Later messages go to standard error, which the daemon points at the log.
  log_type = LOG_DEST_NONE;
}

void redirect_std(const char *filename) {
  bool to_null = filename == nullptr || *filename == '\0';
  const char *target = to_null ? "/dev/null" : filename;
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in != -1) {
    dup2(in, STDIN_FILENO);
    close(in);
  }
  int flags = to_null ? O_WRONLY : O_WRONLY | O_APPEND | O_CREAT;
  int fd = open(target, flags | O_CLOEXEC, 0666);
  if (fd == -1) fail_open("cannot open [%s]: %s", target, kvr_strerror(errno));
  fflush(stdout);
  fflush(stderr);
  if (dup2(fd, STDERR_FILENO) == -1) kvr_error("cannot redirect stderr to [%s]", target);
  if (dup2(fd, STDOUT_FILENO) == -1) kvr_error("cannot redirect stdout to [%s]", target);
  close(fd);
}
