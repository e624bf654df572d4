// The agent's one logging call and its three destinations (see log.h). The
// log file is shared by every process of the agent: each message takes mutex
// 0 of the agent's semaphore set for the size check, the rotation and the
// append, and the file is opened anew for every message so that a file moved
// or removed from outside is followed at once. Control characters in a
// message are written escaped, so that text from outside (a key, a command's
// output) cannot forge log lines.
#include "kvrlog/log.h"

#include <algorithm>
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
#include "kvrmutex/mutexs.h"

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
// Whether this process has said on standard error that its messages are
// being dropped; cleared by the next message that is written.
bool drop_reported = false;
constexpr char kControlChars[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";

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

// Writes "pid:yyyymmdd:hhmmss.mmm " for the current local time.
void write_prefix(FILE *f) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  fprintf(f, "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", static_cast<long>(getpid()), local.tm_year + 1900,
          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
}

// Hands `text` to emit(bytes, length) in pieces, each control character as
// "\n", "\r", "\t" or "\xNN".
template <typename Emit>
void for_each_escaped(const char *text, Emit emit) {
  while (*text != '\0') {
    size_t run = strcspn(text, kControlChars);
    if (run > 0) emit(text, run);
    text += run;
    if (*text == '\0') break;
    char escape[5];
    switch (*text) {
      case '\n': kvr_strlcpy(escape, "\\n", sizeof(escape)); break;
      case '\r': kvr_strlcpy(escape, "\\r", sizeof(escape)); break;
      case '\t': kvr_strlcpy(escape, "\\t", sizeof(escape)); break;
      default: kvr_snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned char>(*text)); break;
    }
    emit(escape, strlen(escape));
    text++;
  }
}

// Copies `text` escaped into `out` (size >= 1 bytes), cut to fit.
void escape_into(const char *text, char *out, size_t size) {
  size_t used = 0;
  for_each_escaped(text, [&](const char *piece, size_t len) {
    size_t n = std::min(len, size - 1 - used);
    memcpy(out + used, piece, n);
    used += n;
  });
  out[used] = '\0';
}

// The message formatted in `stack` (kMessageBufferLen bytes) when it fits,
// else on the heap, owned by `heap`; null when memory runs out.
const char *format_whole(char *stack, std::unique_ptr<char, decltype(&free)> &heap, const char *fmt,
                         va_list args) {
  va_list again;
  va_copy(again, args);
  int len = vsnprintf(stack, kMessageBufferLen, fmt, args);
  if (len >= 0 && static_cast<size_t>(len) >= kMessageBufferLen) {
    heap.reset(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
    if (heap != nullptr) vsnprintf(heap.get(), static_cast<size_t>(len) + 1, fmt, again);
    va_end(again);
    return heap.get();
  }
  va_end(again);
  return stack;
}

// Says once on standard error that messages are being dropped; messages
// that fail one after another say nothing more.
void report_dropped(int err) {
  if (drop_reported) return;
  drop_reported = true;
  kvr_error("cannot write to log file [%s]: %s; messages are dropped until it can be written again",
            log_filename, kvr_strerror(err));
}

// Points standard output and error at `target` opened with `flags`; false
// with errno set when it cannot be opened.
bool point_std_at(const char *target, int flags) {
  int fd = open(target, flags | O_CLOEXEC, 0666);
  if (fd == -1) return false;
  fflush(stdout);
  fflush(stderr);
  if (dup2(fd, STDERR_FILENO) == -1) kvr_error("cannot redirect stderr to [%s]", target);
  if (dup2(fd, STDOUT_FILENO) == -1) kvr_error("cannot redirect stdout to [%s]", target);
  close(fd);
  return true;
}

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;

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
  // A log replaced by something that cannot be opened keeps standard error
  // where it was: the agent goes on without its log.
  if (size < last_seen_size && !point_std_at(log_filename, kAppendFlags)) report_dropped(errno);
  last_seen_size = size;
}

void log_to_file(const char *fmt, va_list args) {
  SignalBlock blocked;
  kvr_mutex_guard locked(&log_file_access);
  check_log_size();
  kvr_file_owner f(fopen(log_filename, "a+e"));
  if (f == nullptr) {
    report_dropped(errno);
    return;
  }
  drop_reported = false;
  char stack[kMessageBufferLen];
  std::unique_ptr<char, decltype(&free)> heap(nullptr, free);
  const char *message = format_whole(stack, heap, fmt, args);
  if (message == nullptr) return;
  write_prefix(f.get());
  for_each_escaped(message, [&f](const char *piece, size_t len) { fwrite(piece, 1, len, f.get()); });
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

void log_to_stream(int level, const char *text) {
  char message[kMessageBufferLen];
  escape_into(text, message, sizeof(message));
  if (log_type == LOG_DEST_SYSLOG) {
    int priority = syslog_priority(level);
    if (priority != -1) syslog(priority, "%s", message);
    return;
  }
  kvr_mutex_guard locked(&log_file_access);
  kvr_error(stderr_format(level), message);
}

int open_log_file(const char *filename) {
  if (strlen(filename) >= kMaxPathLen) {
    kvr_error("too long path for logfile");
    return FAIL;
  }
  if (kvr_mutex_create_ext(&log_file_access, KVR_MUTEX_LOG, 1) == FAIL) {
    kvr_error("unable to create mutex for log file");
    return FAIL;
  }
  kvr_file_owner f(fopen(filename, "a+e"));
  if (f == nullptr) {
    const char *error = kvr_strerror(errno);
    // The semaphore set was made for this log; nothing else would remove it.
    kvr_mutex_destroy(&log_file_access);
    kvr_error("unable to open log file [%s]: %s", filename, error);
    return FAIL;
  }
  log_type = LOG_DEST_FILE;
  kvr_strlcpy(log_filename, filename, sizeof(log_filename));
  last_seen_size = 0;
  return SUCCEED;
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
    return open_log_file(filename);
  }
  return SUCCEED;
}

void kavrel_vlog(int level, const char *fmt, va_list args) {
  bool passes = level_passes(level);
  // A critical line also reaches the error sink (the terminal of a daemon
  // that is starting), whatever the level and the destination; kvr_error
  // copies it itself when it writes the line.
  if (level == LVL_CRIT && !(passes && log_type == LOG_DEST_NONE)) {
    va_list copy;
    va_copy(copy, args);
    kvr_error_to_sink("ERROR: ", fmt, copy);
    va_end(copy);
  }
  if (!passes) return;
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

int redirect_std(const char *filename) {
  bool to_null = filename == nullptr || *filename == '\0';
  const char *target = to_null ? "/dev/null" : filename;
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in != -1) {
    dup2(in, STDIN_FILENO);
    close(in);
  }
  if (!point_std_at(target, to_null ? O_WRONLY : kAppendFlags)) {
    kvr_error("cannot open [%s]: %s", target, kvr_strerror(errno));
    return FAIL;
  }
  return SUCCEED;
}
