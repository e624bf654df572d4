// One evaluation pass over the check table of an active-check process:
// ordinary keys through the registry, log[] and logrt[] keys through the log
// readers, eventlog[] refused. Runs inside its own process; nothing shared.
#pragma once

struct KVR_ACTIVE_WORKER;

// Evaluates every enabled check of the worker's table that is due and hands
// the values to its buffer. A log line that the buffer refuses ends the pass.
void process_active_checks(KVR_ACTIVE_WORKER *w);
