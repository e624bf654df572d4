// Signal handling of the daemon's processes. The main process and its workers
// share the handlers (inherited by fork) and tell themselves apart by
// comparing their process id with parent_pid. In the main process the
// handlers only record why it must stop; its wait loop does the stopping.
#pragma once

#include <csignal>
#include <sys/types.h>

// Process id of the main process, recorded after daemonising (0 before).
extern int parent_pid;
// 0 until the main process has decided to stop; set once by the handlers.
extern volatile sig_atomic_t exiting;

void child_signal_handler(int sig, siginfo_t *siginfo, void *context);
void parent_signal_handler(int sig, siginfo_t *siginfo, void *context);
// The workers' reaction to SIGUSR1 with the integer it carries: nothing.
void kvr_sigusr_handler(int task);

// Installs the daemon's handlers: child_signal_handler for SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGALRM and SIGUSR1,
// parent_signal_handler for SIGCHLD; none restarts interrupted calls.
void set_daemon_signal_handlers();
// For the foreground modes: a SIGALRM handler that does nothing and does not
// restart interrupted calls, so that a command's time-out does not end the
// program.
void set_alarm_signal_handler();
// Records the process group of the command this process is running (0 when
// none): a worker told to stop, or crashing, kills that group before it ends,
// so that no command outlives the agent.
void kvr_set_command_group(pid_t pgid);
// Logs, in the main process, the signal or the child death that set exiting.
void log_exit_reason();
// The main process's exit status for the stop that exiting records: 1 when a
// worker died (the agent failed, so that a supervisor restarts it), 0 for a
// stop that was asked for.
int stop_exit_status();
