// The daemon's main process: starts the workers and stops them all when one
// dies or the main process is told to stop.
#pragma once

// The main process's body, entered by daemon_start; never returns.
[[noreturn]] void MAIN_KAVREL_ENTRY();

// Stops every worker, waits 2 seconds, logs the stop line, releases the main
// process's data and exits with status 0. Main process only.
[[noreturn]] void kvr_on_exit();
