// Signal handlers of the main process and the workers. What a handler of the
// main process learns is kept in sig_atomic_t variables and logged by the
// main process outside the handler; a worker logs and ends inside it.
#include "kvrnix/sighandler.h"

#include <initializer_list>
#include <unistd.h>

#include "kvrlog/log.h"
#include "kvrnix/fatal.h"

int parent_pid = 0;
volatile sig_atomic_t exiting = 0;

namespace {

// Why the main process stops: the signal (SIGCHLD for a child's death) and
// its details, -1 where the signal information was absent.
volatile sig_atomic_t exit_sig = 0;
volatile sig_atomic_t exit_pid = -1;
volatile sig_atomic_t exit_uid = -1;
volatile sig_atomic_t exit_code = -1;
// Process group of the command being run, 0 when none.
volatile sig_atomic_t command_group = 0;

bool is_main_process() { return parent_pid != 0 && getpid() == parent_pid; }

int sender_pid(const siginfo_t *si) { return si != nullptr ? si->si_pid : -1; }
int sender_uid(const siginfo_t *si) { return si != nullptr ? static_cast<int>(si->si_uid) : -1; }
int reason(const siginfo_t *si) { return si != nullptr ? si->si_code : -1; }

void record_exit(int sig, int pid, int uid, int code) {
  exit_sig = sig;
  exit_pid = pid;
  exit_uid = uid;
  exit_code = code;
  exiting = 1;
}

// A handler's way out: the command this process runs goes with it, then the
// process leaves without exit handlers, so that a worker never touches the
// pid file and the IPC objects, which belong to the main process.
[[noreturn]] void exit_from_handler() {
  pid_t group = command_group;
  if (group > 0) kill(-group, SIGKILL);
  _exit(255);
}

void on_termination(int sig, siginfo_t *siginfo) {
  if (is_main_process()) {
    if (exiting == 0) record_exit(sig, sender_pid(siginfo), sender_uid(siginfo), reason(siginfo));
    return;
  }
  kavrel_log(sender_pid(siginfo) == parent_pid ? LVL_DEBUG : LVL_WARN,
             "Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,reason:%d]. Exiting ...", sig,
             get_signal_name(sig), sender_pid(siginfo), sender_uid(siginfo), reason(siginfo));
  exit_from_handler();
}

void on_crash(int sig, siginfo_t *siginfo, void *context) {
  kavrel_log(LVL_CRIT, "Got signal [signal:%d(%s),reason:%d,refaddr:%p]. Crashing ...", sig, get_signal_name(sig),
             reason(siginfo), siginfo != nullptr ? siginfo->si_addr : nullptr);
  print_fatal_info(sig, siginfo, context);
  exit_from_handler();
}

void install(int sig, void (*handler)(int, siginfo_t *, void *)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void kvr_sigusr_handler(int) {}

void kvr_set_command_group(pid_t pgid) { command_group = pgid; }

void child_signal_handler(int sig, siginfo_t *siginfo, void *context) {
  if (sig == SIGALRM) return;  // the interrupted call reports the time-out
  if (siginfo == nullptr)
    kavrel_log(LVL_DEBUG, "received [signal:%d(%s)] with NULL siginfo", sig, get_signal_name(sig));
  if (context == nullptr)
    kavrel_log(LVL_DEBUG, "received [signal:%d(%s)] with NULL context", sig, get_signal_name(sig));
  switch (sig) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      on_termination(sig, siginfo);
      break;
    case SIGILL:
    case SIGFPE:
    case SIGSEGV:
    case SIGBUS:
      on_crash(sig, siginfo, context);
      break;
    case SIGPIPE:
      kavrel_log(LVL_DEBUG, "Got signal [signal:%d(%s),sender_pid:%d]. Ignoring ...", sig, get_signal_name(sig),
                 sender_pid(siginfo));
      break;
    case SIGUSR1: {
      int value = siginfo != nullptr ? siginfo->si_value.sival_int : -1;
      kavrel_log(LVL_DEBUG, "Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,value_int:%d].", sig,
                 get_signal_name(sig), sender_pid(siginfo), sender_uid(siginfo), value);
      if (!is_main_process()) kvr_sigusr_handler(value);
      break;
    }
    default:
      break;
  }
}

void parent_signal_handler(int sig, siginfo_t *siginfo, void *context) {
  if (sig != SIGCHLD) {
    child_signal_handler(sig, siginfo, context);
    return;
  }
  if (!is_main_process()) _exit(255);
  if (exiting == 0) record_exit(SIGCHLD, sender_pid(siginfo), -1, siginfo != nullptr ? siginfo->si_status : -1);
}

void set_daemon_signal_handlers() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGALRM, SIGUSR1})
    install(sig, child_signal_handler);
  install(SIGCHLD, parent_signal_handler);
}

void set_alarm_signal_handler() { install(SIGALRM, child_signal_handler); }

int stop_exit_status() { return exit_sig == SIGCHLD ? 1 : 0; }

void log_exit_reason() {
  int sig = exit_sig;
  if (sig == SIGCHLD) {
    kavrel_log(LVL_CRIT, "One child process died (PID:%d,exitcode/signal:%d). Exiting ...", static_cast<int>(exit_pid),
               static_cast<int>(exit_code));
  } else {
    kavrel_log(exit_pid == parent_pid ? LVL_DEBUG : LVL_WARN,
               "Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,reason:%d]. Exiting ...", sig,
               get_signal_name(sig), static_cast<int>(exit_pid), static_cast<int>(exit_uid),
               static_cast<int>(exit_code));
  }
}
