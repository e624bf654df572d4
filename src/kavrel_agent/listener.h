// The passive-check listener workers.
#pragma once

#include "kvrsys/threads.h"

// Entry of a listener worker; args->args points to the main process's
// listening kvr_sock_t, which the listener copies. Never returns.
[[noreturn]] void listener_thread(kvr_thread_args_t *args);
