// Worker processes: a started worker runs its handler in a child and ends
// there even when the handler returns.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "kvrsys/threads.h"

namespace {

// Starts workers whose handlers write one int into a pipe, which the test reads before it collects
// the child. The handlers find the pipe through this variable, so it must be set before the start:
// the child works on its own copy of the memory.
int report_fd = -1;

void report_and_return(kvr_thread_args_t *args) {
  int num = args->thread_num;
  write(report_fd, &num, sizeof(num));
}

TEST(ThreadStartTest, HandlerRunsInChildThatEndsWithZero) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  report_fd = fds[1];
  kvr_thread_args_t args{7, nullptr};
  pid_t pid = kvr_thread_start(report_and_return, &args);
  // Only the parent may get here. A worker that came back from its handler into the test body
  // would run the remaining checks a second time.
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, getpid());
  int num = 0;
  EXPECT_EQ(read(fds[0], &num, sizeof(num)), static_cast<ssize_t>(sizeof(num)));
  EXPECT_EQ(num, 7);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(fds[0]);
  close(fds[1]);
}

void report_sigchld_action(kvr_thread_args_t *) {
  struct sigaction sa;
  // With a null new action the call just reports the current one.
  sigaction(SIGCHLD, nullptr, &sa);
  int is_default = sa.sa_handler == SIG_DFL;
  write(report_fd, &is_default, sizeof(is_default));
}

void parent_handler(int) {}

TEST(ThreadStartTest, WorkerDoesNotInheritTheChildDeathHandler) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  report_fd = fds[1];
  // Set before the start, since a forked child begins with its parent's handlers.
  signal(SIGCHLD, parent_handler);
  kvr_thread_args_t args{0, nullptr};
  pid_t pid = kvr_thread_start(report_sigchld_action, &args);
  ASSERT_GT(pid, 0);
  int is_default = 0;
  EXPECT_EQ(read(fds[0], &is_default, sizeof(is_default)), static_cast<ssize_t>(sizeof(is_default)));
  EXPECT_EQ(is_default, 1);
  waitpid(pid, nullptr, 0);
  // Signal actions belong to the whole process, so the default is put back for later tests.
  signal(SIGCHLD, SIG_DFL);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
