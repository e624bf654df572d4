// Daemon start-up: user switch, detaching, pid file and signal handlers,
// then the program's main entry. The main process recorded here is the one
// that holds the pid file; its workers inherit everything set up before they
// are forked.
#pragma once

// The main process's body (the program's MAIN_KAVREL_ENTRY); returns the
// status the main process exits with.
using kvr_main_entry_t = int (*)();

// Switches to the user "kavrel" when started as root and allow_root is 0,
// detaches, creates the pid file and enters `main_entry`, then exits with
// the status it returns. The process that called it stays until the daemon
// reports its start (start_report.h) and exits with the daemon's status.
// Failures end the process with status 255 after a kvr_error line. The
// entry is passed in because this library cannot depend on the program that
// defines it.
[[noreturn]] void daemon_start(int allow_root, kvr_main_entry_t main_entry);
// Removes the pid file when called in the main process; registered with
// atexit, so that workers leaving through exit never touch it.
void daemon_stop();
