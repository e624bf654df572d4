// The daemon's main process: starts the workers and stops them all when one
// dies or the main process is told to stop.
#pragma once

// The main process's body, entered by daemon_start, which exits with the
// status it returns: after a failed start (its message logged, the start
// reported), or once the agent has stopped (see kvr_on_exit).
int MAIN_KAVREL_ENTRY();

// Stops every worker, waits 2 seconds, logs the stop line and releases the
// main process's data. Main process only; the main process then exits with
// stop_exit_status(): 1 when a worker's death stopped the agent, 0 otherwise.
void kvr_on_exit();
