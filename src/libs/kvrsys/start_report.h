// The start report: a pipe from the daemon to the process that the shell (or
// a service manager) started, so that this process exits only once the
// daemon has started its workers, or with the daemon's failure status after
// showing its messages. The pipe is shared by the foreground process, the
// daemon and, until they close their copies at fork, its workers.
#pragma once

// Foreground, before the first fork: makes the pipe. FAIL after a kvr_error
// line when it cannot be made.
int kvr_start_report_open();
// Foreground, after the first fork: copies what the daemon reports to
// standard error and returns the status to exit with: 0 once the workers are
// started, the daemon's exit status when its start failed, 255 when it ended
// without a report (killed, for instance).
int kvr_start_report_wait();
// Daemon, once its standard error points at the log: from now on every
// kvr_error line and every critical log line also goes to the foreground,
// and an exit before kvr_start_report_done reports status 255.
void kvr_start_report_attach();
// Daemon: reports the end of the start with `status` (0: workers started)
// and closes the pipe. Nothing happens when no report is open.
void kvr_start_report_done(int status);
// A child forked by the daemon: closes its copy without reporting, so that
// only the daemon's own end of the start is seen.
void kvr_start_report_drop();
