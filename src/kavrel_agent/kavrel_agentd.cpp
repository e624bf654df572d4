// The daemon's main process. It builds everything the workers need before the
// first fork (listening sockets, collector data),
// starts the collector, the listeners and the active checkers, and then only
// waits for a reason to stop: a dying worker or a termination signal.
#include "kavrel_agent/kavrel_agentd.h"

#include <csignal>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#include "kavrel_agent/active.h"
#include "kavrel_agent/agent_conf.h"
#include "kavrel_agent/buffer_files.h"
#include "kavrel_agent/collector.h"
#include "kavrel_agent/listener.h"
#include "kvrcommon/alias.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcomms/comms.h"
#include "kvrcpustat/stats.h"
#include "kvrlog/log.h"
#include "kvrnix/daemon.h"
#include "kvrnix/sighandler.h"
#include "kvrplatform/text.h"
#include "kvrsys/start_report.h"
#include "kvrsys/threads.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

kvr_sock_t listen_sock;
pid_t *threads = nullptr;
int threads_num = 0;

// Exit statuses of a start that fails before the workers exist: unusable
// listening sockets, buffer files and collector data, and the other fatal
// failures.
constexpr int kStartFailedStatus = 1;
constexpr int kFatalStatus = 255;

int open_log() {
  if (CONFIG_LOG_FILE == nullptr || *CONFIG_LOG_FILE == '\0')
    return kavrel_open_log(LOG_DEST_SYSLOG, CONFIG_LOG_LEVEL, nullptr);
  return kavrel_open_log(LOG_DEST_FILE, CONFIG_LOG_LEVEL, CONFIG_LOG_FILE);
}

// Builds what the workers inherit. Returns 0, or the status the daemon must
// exit with, after its message and with nothing of it left but the log.
int prepare_workers() {
  if (open_log() != SUCCEED) return kFatalStatus;
  kavrel_log(LVL_INFO, "Starting Kavrel Agent [%s]. Kavrel %s (revision %s).",
             CONFIG_HOSTNAME != nullptr ? CONFIG_HOSTNAME : "", KAVREL_VERSION, KAVREL_REVISION);
  if (CONFIG_PASSIVE_FORKS != 0 &&
      kvr_tcp_listen(&listen_sock, CONFIG_LISTEN_IP, static_cast<unsigned short>(CONFIG_LISTEN_PORT)) == FAIL) {
    kavrel_log(LVL_CRIT, "listener failed: %s", kvr_tcp_strerror());
    return kStartFailedStatus;
  }
  // Before the collector's segment, which a refused start must not leave.
  if (open_buffer_files() != SUCCEED) return kStartFailedStatus;
  if (init_collector_data() != SUCCEED) return kStartFailedStatus;
  return 0;
}

// Starts one worker and returns its pid, or 0 when it could not be started
// (so that the stop never signals that slot).
pid_t start_worker(kvr_thread_func_t handler, int thread_num, void *args) {
  auto *thread_args = static_cast<kvr_thread_args_t *>(kvr_malloc(nullptr, sizeof(kvr_thread_args_t)));
  thread_args->thread_num = thread_num;
  thread_args->args = args;
  pid_t pid = kvr_thread_start(handler, thread_args);
  kvr_free(thread_args);  // the child owns its copy
  return pid > 0 ? pid : 0;
}

// The collector and the listeners let go of the buffer files they inherit:
// a copy would hold the file's lock and, once the active worker has
// compacted the file, the old file's blocks on the disk.
template <kvr_thread_func_t handler>
void without_buffer_files(kvr_thread_args_t *args) {
  close_buffer_files();
  handler(args);
}

void start_workers() {
  threads_num = CONFIG_PASSIVE_FORKS + CONFIG_ACTIVE_FORKS + 1;
  threads = static_cast<pid_t *>(kvr_calloc(nullptr, static_cast<size_t>(threads_num), sizeof(pid_t)));
  int i = 0;
  threads[i] = start_worker(without_buffer_files<collector_thread>, i, nullptr);
  for (int n = 0; n < CONFIG_PASSIVE_FORKS; n++, i++)
    threads[i + 1] = start_worker(without_buffer_files<listener_thread>, i + 1, &listen_sock);
  for (int n = 0; n < CONFIG_ACTIVE_FORKS; n++, i++)
    threads[i + 1] =
        start_worker(active_checks_thread, i + 1, &CONFIG_ACTIVE_ARGS[n]);
}

// Sleeps `seconds` in full, whatever signals arrive meanwhile.
void sleep_fully(time_t seconds) {
  struct timespec left {seconds, 0};
  kvr_no_eintr([&] { return nanosleep(&left, &left); });
}

}  // namespace

int MAIN_KAVREL_ENTRY() {
  if (int status = prepare_workers(); status != 0) {
    kavrel_close_log();
    kvr_start_report_done(status);
    return status;
  }
  // The user parameters and aliases were registered before the daemon
  // detached, so that a bad entry is refused on the terminal.
  //
  // Blocked from here on, the stop signals are only taken inside sigsuspend,
  // so none can slip in between the check of `exiting` and the wait. The
  // workers are forked before, with the signals open.
  start_workers();
  // Each worker holds its own file (and its lock) from here on; a copy kept
  // here would keep a compacted file's old blocks on the disk.
  close_buffer_files();
  kvr_start_report_done(0);
  sigset_t stop_signals, waiting;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&stop_signals, sig);
  sigprocmask(SIG_BLOCK, &stop_signals, &waiting);
  while (exiting == 0) sigsuspend(&waiting);
  log_exit_reason();
  kvr_on_exit();
  return stop_exit_status();
}

void kvr_on_exit() {
  kavrel_log(LVL_DEBUG, "kvr_on_exit() called");
  if (threads != nullptr) {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    for (int i = 0; i < threads_num; i++) {
      if (threads[i] > 0) kill(threads[i], SIGTERM);
      threads[i] = 0;
    }
    kvr_free(threads);
  }
  sleep_fully(2);
  kavrel_log(LVL_INFO, "Kavrel Agent stopped. Kavrel %s (revision %s).", KAVREL_VERSION, KAVREL_REVISION);
  kavrel_close_log();
  free_metrics();
  alias_list_free();
  free_collector_data();
}
