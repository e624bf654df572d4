// Test helper: runs a piece of a test in a forked child process, so that
// process-wide state (log destination, standard streams, IPC identifiers)
// changed by the piece stays in the child.
#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a child and returns the number it returned, or -1 when the
// child ended without returning one. With `stay`, the child goes on running
// after it has returned the number, until it is killed; *stay is its pid.
inline int run_in_child(const std::function<int()> &body, pid_t *stay = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int value = body();
    bool told = write(fds[1], &value, sizeof(value)) == sizeof(value);
    while (told && stay != nullptr) pause();
    _exit(told ? 0 : 2);
  }
  close(fds[1]);
  int value = -1;
  if (read(fds[0], &value, sizeof(value)) != sizeof(value)) value = -1;
  close(fds[0]);
  if (stay != nullptr)
    *stay = pid;
  else
    waitpid(pid, nullptr, 0);
  return value;
}
