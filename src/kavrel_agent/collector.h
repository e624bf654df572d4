// The collector worker (worker 0), which fills the shared data of stats.h
// for the other processes.
#pragma once

#include "kvrsys/threads.h"

// Entry of the collector worker; never returns.
[[noreturn]] void collector_thread(kvr_thread_args_t *args);
