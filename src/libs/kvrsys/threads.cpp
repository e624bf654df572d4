// Worker process creation. Nothing here is shared between processes: each
// worker gets a copy of the parent's memory at fork.
#include "kvrsys/threads.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

#include "kvrcommon/fmt.h"
#include "kvrcommon/str.h"
#include "kvrsys/start_report.h"

pid_t kvr_fork() {
  // Unflushed buffers would otherwise be written twice, once by each process.
  fflush(stdout);
  fflush(stderr);
  return fork();
}

pid_t kvr_child_fork() {
  pid_t pid = kvr_fork();
  if (pid == 0) {
    signal(SIGCHLD, SIG_DFL);
    // Only the main process reports the end of the start.
    kvr_start_report_drop();
  }
  return pid;
}

pid_t kvr_thread_start(kvr_thread_func_t handler, kvr_thread_args_t *thread_args) {
  pid_t parent = getpid();
  pid_t pid = kvr_child_fork();
  if (pid == 0) {
    // A worker must not outlive the main process (killed with SIGKILL, say):
    // it would go on answering with the port, the pid file and the IPC
    // objects of an agent that no longer exists. SIGTERM lets it end the
    // command it may be running. A parent that died before the request was
    // made is seen as a new parent.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(255);
    handler(thread_args);
    // A worker's entry function never returns; if it does, the worker ends
    // here without running the main process's exit handlers.
    _exit(0);
  }
  if (pid == -1) {
    kvr_error("failed to fork: %s", kvr_strerror(errno));
    return -1;
  }
  return pid;
}

long kvr_get_thread_id() { return static_cast<long>(getpid()); }
