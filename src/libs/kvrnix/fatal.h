// Reports of fatal signals: signal names for log lines and the crash report
// written to the log before a crashing process ends.
#pragma once

#include <csignal>

// "SIGINT", "SIGQUIT", ... for the ten signals the agent handles, else "unknown".
const char *get_signal_name(int sig);
// Logs the fatal information block, with the process's memory map, at LVL_CRIT.
void print_fatal_info(int sig, siginfo_t *siginfo, void *context);
