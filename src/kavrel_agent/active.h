// The active-check workers, one per ServerActive entry.
#pragma once

#include "kvrsys/threads.h"

// Entry of an active-check worker; args->args is its KVR_THREAD_ACTIVECHK_ARGS.
// Never returns.
[[noreturn]] void active_checks_thread(kvr_thread_args_t *args);
