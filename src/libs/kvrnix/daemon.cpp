// Daemon start-up. The process that runs the main entry is the main
// process: it alone holds the pid file, and its id is what the signal
// handlers of every worker compare with.
#include "kvrnix/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrnix/pid.h"
#include "kvrnix/sighandler.h"
#include "kvrsys/start_report.h"
#include "kvrsys/threads.h"

namespace {

constexpr char kUser[] = "kavrel";
// Exit status of a failed start-up step (the shell sees -1 as 255).
constexpr int kFatalStatus = 255;

// `call` names the failed call, e.g. "setgid".
int user_switch_failed(const char *call) {
  kvr_error("cannot %s to %s: %s", call, kUser, kvr_strerror(errno));
  return FAIL;
}

int switch_user() {
  struct passwd *pwd = getpwnam(kUser);
  if (pwd == nullptr) {
    kvr_error("user %s does not exist", kUser);
    kvr_error("cannot run as root!");
    return FAIL;
  }
  if (setgid(pwd->pw_gid) == -1) return user_switch_failed("setgid");
  if (initgroups(kUser, pwd->pw_gid) == -1) return user_switch_failed("initgroups");
  if (setuid(pwd->pw_uid) == -1) return user_switch_failed("setuid");
  if (setegid(pwd->pw_gid) == -1 || seteuid(pwd->pw_uid) == -1) return user_switch_failed("setegid or seteuid");
  return SUCCEED;
}

// kvr_fork, reporting a failure.
pid_t fork_or_report() {
  pid_t pid = kvr_fork();
  if (pid == -1) kvr_error("failed to fork: %s", kvr_strerror(errno));
  return pid;
}

// Detaches from the terminal. Returns SUCCEED in the daemon; the process the
// shell started and the intermediate session leader never return.
int detach() {
  if (kvr_start_report_open() != SUCCEED) return FAIL;
  pid_t pid = fork_or_report();
  if (pid == -1) return FAIL;
  if (pid != 0) exit(kvr_start_report_wait());
  setsid();
  signal(SIGHUP, SIG_IGN);
  pid = fork_or_report();
  // A failed second fork is seen by the first process as a report that never
  // came.
  if (pid != 0) exit(0);
  return SUCCEED;
}

// The daemon's part of the start before its main entry: FAIL after a message.
int become_daemon(int allow_root) {
  if (allow_root == 0 && (getuid() == 0 || getgid() == 0) && switch_user() != SUCCEED) return FAIL;
  if (detach() != SUCCEED) return FAIL;
  if (chdir("/") != 0) {
    kvr_error("cannot change directory to /: %s", kvr_strerror(errno));
    return FAIL;
  }
  umask(0002);
  if (redirect_std(CONFIG_LOG_FILE) != SUCCEED) return FAIL;
  kvr_start_report_attach();
  if (create_pid_file(CONFIG_PID_FILE) == FAIL) return FAIL;
  atexit(daemon_stop);
  parent_pid = static_cast<int>(getpid());
  set_daemon_signal_handlers();
  return SUCCEED;
}

}  // namespace

void daemon_start(int allow_root, kvr_main_entry_t main_entry) {
  if (become_daemon(allow_root) != SUCCEED) {
    // A daemon that failed before its report was attached still owes one.
    kvr_start_report_done(kFatalStatus);
    exit(kFatalStatus);
  }
  kvr_setproctitle("main process");
  exit(main_entry());
}

void daemon_stop() {
  if (parent_pid == static_cast<int>(getpid())) drop_pid_file(CONFIG_PID_FILE);
}
