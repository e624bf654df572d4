// Test helper: runs a piece of a test in a forked child process, so that
// process-wide state (log destination, standard streams, IPC identifiers)
// changed by the piece stays in the child.
#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a child and returns the number it returned, or -1 when the
// child ended without returning one.
inline int run_in_child(const std::function<int()> &body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int value = body();
    _exit(write(fds[1], &value, sizeof(value)) == sizeof(value) ? 0 : 2);
  }
  close(fds[1]);
  int value = -1;
  if (read(fds[0], &value, sizeof(value)) != sizeof(value)) value = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return value;
}
