// The collector worker (worker 0) and the shared data it fills for the other
// processes.
#pragma once

#include "kvrsys/threads.h"

// Creates the collector's shared data in the main process before the workers
// are forked.
void init_collector_data();
// Releases the collector's shared data; called by the main process at exit.
void free_collector_data();
// Entry of the collector worker; never returns.
[[noreturn]] void collector_thread(kvr_thread_args_t *args);
