// Worker processes: the agent has no threads, every worker is a child
// process created with fork that inherits the main process's memory (settings,
// registry, listening sockets, IPC identifiers) and never returns.
#pragma once

#include <sys/types.h>

// Argument record of every worker's entry function. The main process
// allocates it; the worker owns and frees it.
struct kvr_thread_args_t {
  int thread_num;
  void *args;
};

using kvr_thread_func_t = void (*)(kvr_thread_args_t *thread_args);

// Flushes standard output and standard error, then forks; returns what fork
// returns.
pid_t kvr_fork();
// kvr_fork, and in the child restores the default action of SIGCHLD so that a
// worker does not run the main process's child-death handler.
pid_t kvr_child_fork();
// Starts a worker running handler(thread_args); the worker gets SIGTERM when
// the calling process dies. The child ends with _exit(0)
// if the handler returns. Returns the child's pid, or -1 after printing
// "failed to fork: ..." when the fork fails.
pid_t kvr_thread_start(kvr_thread_func_t handler, kvr_thread_args_t *thread_args);
// The calling process's id, as shown in log prefixes.
long kvr_get_thread_id();
