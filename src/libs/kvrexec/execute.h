// Running shell commands for the command-based items: with a time limit and a
// bounded output, or detached. A command run with kvr_execute leads its own
// process group, so that a timed-out command is stopped with everything it
// started; nothing else is shared with the agent's processes.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Most output bytes of a command that kvr_execute keeps (the 512 KB limit).
inline constexpr size_t KVR_MAX_EXECUTE_OUTPUT_LEN = 512 * 1024 - 1;

// Runs "/bin/sh -c command" and waits for it at most `timeout` seconds (the
// process's alarm clock; SIGALRM must have a handler installed without
// SA_RESTART). When `buffer` is not null, its standard output is stored in
// *buffer (reallocated; the caller frees it). Returns SUCCEED, FAIL or
// TIMEOUT_ERROR; on failure `error` holds a message (possibly empty) and
// *buffer is freed and set to null.
int kvr_execute(const char *command, char **buffer, char *error, size_t max_error_len, int timeout);
// Starts "/bin/sh -c command" detached (adopted by init) and returns at once:
// SUCCEED, or FAIL when the first fork fails. Its outcome is never observed.
int kvr_execute_nowait(const char *command);
// Waits until child `pid` has exited or was killed; returns pid or -1 (errno
// set, EINTR when the alarm interrupted the wait).
pid_t kvr_waitpid(pid_t pid);
