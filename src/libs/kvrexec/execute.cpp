// Command execution. Each agent process runs at most one command at a time;
// the per-process state is whether waitpid accepts WCONTINUED here, and the
// process group of the running command, which the signal handlers end when
// the process is told to stop.
#include "kvrexec/execute.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrnix/sighandler.h"
#include "kvrplatform/text.h"
#include "kvrsys/threads.h"

namespace {

constexpr size_t kInitialOutputLen = 4096;
constexpr size_t kReadChunk = 4095;
// How long a timed-out command's leader may take to end after SIGTERM before
// the whole group is killed.
constexpr unsigned kTermGraceSeconds = 1;

bool waitpid_continued = true;

// Gives the command what a program started from a shell expects: every
// signal at its default action and none blocked. The agent's processes
// ignore SIGPIPE and SIGHUP and block signals around their own work, and
// both the ignored dispositions and the mask survive exec: "yes | head -1"
// would then never end.
void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals refuse the change.
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_shell(const char *command) {
  reset_signals();
  execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
  kavrel_log(LVL_WARN, "execl() failed for [%s]: %s", command, kvr_strerror(errno));
  // _exit: the child must not run the agent's exit handlers (pid file, IPC).
  _exit(0);
}

void redirect_stderr_to_null() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd == -1) return;
  dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);
}

// Starts the command with its standard output on a pipe; stores the child's
// pid and returns the read end, or -1 with errno set.
int kvr_popen(pid_t *pid, const char *command) {
  kavrel_log(LVL_DEBUG, "In %s() command:'%s'", __func__, command);
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) == -1) return -1;
  // A stop request between the fork and the recording of the group would
  // leave the command running after this process has gone.
  sigset_t stop_signals, saved_mask;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stop_signals, sig);
  sigprocmask(SIG_BLOCK, &stop_signals, &saved_mask);
  if ((*pid = kvr_fork()) == -1) {
    int saved = errno;
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    ::close(fd[0]);
    ::close(fd[1]);
    errno = saved;
    return -1;
  }
  if (*pid == 0) {
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    ::close(fd[0]);
    dup2(fd[1], STDOUT_FILENO);
    ::close(fd[1]);
    // The agent's standard error is its log file, which a command's error
    // output would fill past LogFileSize.
    redirect_stderr_to_null();
    if (setpgid(0, 0) == -1) {
      kavrel_log(LVL_ERR, "%s(): failed to create a process group: %s", __func__, kvr_strerror(errno));
      _exit(0);
    }
    kavrel_log(LVL_DEBUG, "%s(): executing script", __func__);
    exec_shell(command);
  }
  // Also set here, so that a time-out right after the fork finds the group.
  setpgid(*pid, *pid);
  kvr_set_command_group(*pid);
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  ::close(fd[1]);
  kavrel_log(LVL_DEBUG, "End of %s():%d", __func__, fd[0]);
  return fd[0];
}

// Reads the command's output into *buffer until end of file, an error or the
// size limit. Returns the last read's result (-1 on error, errno kept) and sets
// *overflow when the limit stopped the reading.
ssize_t read_output(int fd, char **buffer, bool *overflow) {
  size_t alloc_len = kInitialOutputLen, offset = 0;
  char chunk[kReadChunk + 1];
  ssize_t n;
  // No EINTR retry: the alarm's interruption is the time-out.
  while ((n = ::read(fd, chunk, kReadChunk)) > 0) {
    if (offset + static_cast<size_t>(n) > KVR_MAX_EXECUTE_OUTPUT_LEN) {
      *overflow = true;
      break;
    }
    chunk[n] = '\0';
    kvr_strncpy_alloc(buffer, &alloc_len, &offset, chunk, static_cast<size_t>(n));
  }
  return n;
}

// Waits at most `seconds` for child `pid` to end, leaving it unreaped so that
// its process id still names the group. One call: the alarm ends it with
// EINTR, and any other failure (ECHILD, EINVAL) would only repeat at once.
void wait_exit_bounded(pid_t pid, unsigned seconds) {
  alarm(seconds);
  siginfo_t info;
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  alarm(0);
}

// Ends a command that must not run on: SIGTERM to its whole process group
// (with SIGCONT, since a member that stopped itself takes SIGTERM only once
// continued), a short grace for the leader, then SIGKILL to whatever of the
// group is left, which no trap or handler can delay; then reaps the leader.
void stop_command(pid_t pid, const char *command) {
  if (kill(-pid, SIGTERM) == -1)
    kavrel_log(LVL_ERR, "failed to kill [%s]: %s", command, kvr_strerror(errno));
  else
    kill(-pid, SIGCONT);
  wait_exit_bounded(pid, kTermGraceSeconds);
  kill(-pid, SIGKILL);
  kvr_waitpid(pid);
}

}  // namespace

pid_t kvr_waitpid(pid_t pid) {
  kavrel_log(LVL_DEBUG, "In %s()", __func__);
  pid_t rc;
  int status;
  do {
    rc = waitpid(pid, &status, WUNTRACED | (waitpid_continued ? WCONTINUED : 0));
    if (rc == -1) {
      if (errno == EINVAL && waitpid_continued) {
        waitpid_continued = false;
        continue;
      }
      int saved = errno;
      kavrel_log(LVL_DEBUG, "%s() waitpid failure: %s", __func__, kvr_strerror(saved));
      errno = saved;
      break;
    }
    if (WIFEXITED(status))
      kavrel_log(LVL_DEBUG, "%s() exited, status:%d", __func__, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      kavrel_log(LVL_DEBUG, "%s() killed by signal %d", __func__, WTERMSIG(status));
    else if (WIFSTOPPED(status))
      kavrel_log(LVL_DEBUG, "%s() stopped by signal %d", __func__, WSTOPSIG(status));
    else if (WIFCONTINUED(status))
      kavrel_log(LVL_DEBUG, "%s() continued", __func__);
  } while (rc == -1 || !(WIFEXITED(status) || WIFSIGNALED(status)));
  int saved = errno;
  kavrel_log(LVL_DEBUG, "End of %s():%d", __func__, static_cast<int>(rc));
  errno = saved;
  return rc;
}

int kvr_execute(const char *command, char **buffer, char *error, size_t max_error_len, int timeout) {
  *error = '\0';
  if (buffer != nullptr) {
    *buffer = static_cast<char *>(kvr_realloc(*buffer, kInitialOutputLen));
    **buffer = '\0';
  }
  int ret = FAIL;
  alarm(static_cast<unsigned>(timeout));

  pid_t pid;
  kvr_fd_owner fd(kvr_popen(&pid, command));
  if (fd.fd == -1) {
    kvr_strlcpy(error, kvr_strerror(errno), max_error_len);
  } else {
    bool overflow = false;
    ssize_t last = buffer != nullptr ? read_output(fd.fd, buffer, &overflow) : 0;
    int read_errno = errno;
    fd.reset();
    bool failed = last == -1;
    if (!failed && kvr_waitpid(pid) == -1) {
      failed = true;
      read_errno = errno;
    }
    if (failed) {
      if (read_errno == EINTR)
        ret = TIMEOUT_ERROR;
      else
        kvr_snprintf(error, max_error_len, "kvr_waitpid() failed: %s", kvr_strerror(read_errno));
      stop_command(pid, command);
    } else if (overflow) {
      kavrel_log(LVL_ERR, "command output exceeded limit of %d KB",
                 static_cast<int>((KVR_MAX_EXECUTE_OUTPUT_LEN + 1) / 1024));
    } else {
      ret = SUCCEED;
    }
    kvr_set_command_group(0);
  }

  alarm(0);
  if (ret == TIMEOUT_ERROR)
    kvr_strlcpy(error, "timeout while executing a shell script", max_error_len);
  else if (*error != '\0')
    kavrel_log(LVL_WARN, "%s", error);
  if (ret != SUCCEED && buffer != nullptr) kvr_free(*buffer);
  return ret;
}

int kvr_execute_nowait(const char *command) {
  pid_t pid = kvr_fork();
  if (pid == -1) {
    kavrel_log(LVL_WARN, "first fork() failed for executing [%s]: %s", command, kvr_strerror(errno));
    return FAIL;
  }
  if (pid != 0) {
    kvr_no_eintr([&] { return waitpid(pid, nullptr, 0); });
    return SUCCEED;
  }
  pid = kvr_fork();
  if (pid == -1) {
    kavrel_log(LVL_WARN, "second fork() failed for executing [%s]: %s", command, kvr_strerror(errno));
    _exit(0);
  }
  if (pid != 0) {
    // Leaving at once hands the grandchild to init, which reaps it.
    waitpid(pid, nullptr, WNOHANG);
    _exit(0);
  }
  redirect_std(nullptr);
  exec_shell(command);
}
