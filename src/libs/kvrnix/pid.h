// The pid file of the main process: created at start-up and kept open with an
// exclusive lock for the main process's life, so that a second agent started
// with the same pid file refuses to run. Workers do not hold the lock (fcntl
// locks are not inherited by fork).
#pragma once

// Creates or empties `pidfile`, locks it and writes the process id; FAIL
// (after kvr_error) when it cannot be opened, is a symbolic link or not a
// regular file, or another process holds the lock.
int create_pid_file(const char *pidfile);
// Releases the lock, closes the file and deletes it.
void drop_pid_file(const char *pidfile);
