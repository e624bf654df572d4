// One evaluation pass over the check table of an active-check process:
// ordinary keys through the registry, log[] and logrt[] keys through the log
// readers, eventlog[] refused. Runs inside its own process; nothing shared.
#pragma once

// Evaluates every enabled check that is due and hands the values to the
// buffer; server and port are the process's server, for the uploads that the
// buffer makes first. A log line that the buffer refuses ends the pass.
void process_active_checks(const char *server, unsigned short port);
