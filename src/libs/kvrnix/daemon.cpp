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
#include "kvrsys/threads.h"

namespace {

constexpr char kUser[] = "kavrel";

// `call` names the failed call, e.g. "setgid".
[[noreturn]] void user_switch_failed(const char *call) {
  kvr_error("cannot %s to %s: %s", call, kUser, kvr_strerror(errno));
  exit(-1);
}

void switch_user() {
  struct passwd *pwd = getpwnam(kUser);
  if (pwd == nullptr) {
    kvr_error("user %s does not exist", kUser);
    kvr_error("cannot run as root!");
    exit(-1);
  }
  if (setgid(pwd->pw_gid) == -1) user_switch_failed("setgid");
  if (initgroups(kUser, pwd->pw_gid) == -1) user_switch_failed("initgroups");
  if (setuid(pwd->pw_uid) == -1) user_switch_failed("setuid");
  if (setegid(pwd->pw_gid) == -1 || seteuid(pwd->pw_uid) == -1)
    user_switch_failed("setegid or seteuid");
}

}  // namespace

void daemon_start(int allow_root, kvr_main_entry_t main_entry) {
  if (allow_root == 0 && (getuid() == 0 || getgid() == 0)) switch_user();

  if (kvr_fork() != 0) exit(0);
  setsid();
  signal(SIGHUP, SIG_IGN);
  if (kvr_fork() != 0) exit(0);

  if (chdir("/") != 0) abort();
  umask(0002);
  redirect_std(CONFIG_LOG_FILE);
  if (create_pid_file(CONFIG_PID_FILE) == FAIL) exit(-1);
  atexit(daemon_stop);
  parent_pid = static_cast<int>(getpid());
  set_daemon_signal_handlers();
  kvr_setproctitle("main process");
  main_entry();
  exit(0);
}

void daemon_stop() {
  if (parent_pid == static_cast<int>(getpid())) drop_pid_file(CONFIG_PID_FILE);
}
