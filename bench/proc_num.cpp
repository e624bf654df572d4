// Benchmark: proc.num over a process table swollen by 2000 extra sleeping
// processes, against "pgrep -c" counting the same processes in the same run.
// Every extra process is killed on the way out; should this program die
// first, the kernel kills them (parent-death signal), and an alarm bounds
// the whole run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvrsysinfo/solaris/proc.h"

extern char **environ;

namespace {

constexpr int EXTRA_PROCESSES = 2000;
constexpr int ROUNDS = 20;
constexpr unsigned TIME_LIMIT = 300;

// Starts one "sleep" that dies with this program; -1 on failure.
pid_t start_sleeper() {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  execlp("sleep", "sleep", "3600", static_cast<char *>(nullptr));
  _exit(127);
}

void stop_all(const std::vector<pid_t> &pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// Runs "pgrep -c sleep" and returns its count, or -1.
long run_pgrep() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  char *argv[] = {const_cast<char *>("pgrep"), const_cast<char *>("-c"), const_cast<char *>("sleep"), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "pgrep", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0 || waitpid(pid, nullptr, 0) != pid) return -1;
  return strtol(out.c_str(), nullptr, 10);
}

long run_proc_num() {
  AGENT_RESULT result;
  init_result(&result);
  long count = PROC_NUM("proc.num", "sleep", 0, &result) == SYSINFO_OK ? static_cast<long>(result.ui64) : -1;
  free_result(&result);
  return count;
}

// Mean seconds of one call of `run` over ROUNDS calls; its last answer in *last.
template <typename Run>
double time_rounds(Run run, long *last) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; i++) *last = run();
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / ROUNDS;
}

}  // namespace

int main() {
  alarm(TIME_LIMIT);
  std::vector<pid_t> pids;
  for (int i = 0; i < EXTRA_PROCESSES; i++) {
    pid_t pid = start_sleeper();
    if (pid < 0) break;
    pids.push_back(pid);
  }
  if (pids.size() != EXTRA_PROCESSES) {
    fprintf(stderr, "could start only %zu of %d processes\n", pids.size(), EXTRA_PROCESSES);
    stop_all(pids);
    return 1;
  }
  usleep(500000); // let the children reach exec
  long agent_count = 0, pgrep_count = 0;
  double pgrep_s = time_rounds(run_pgrep, &pgrep_count);
  double agent_s = time_rounds(run_proc_num, &agent_count);
  stop_all(pids);
  printf("processes counted: proc.num %ld, pgrep -c %ld (extra %d)\n", agent_count, pgrep_count, EXTRA_PROCESSES);
  printf("proc.num[sleep]: %.3f ms per request\n", agent_s * 1000);
  printf("pgrep -c sleep (baseline): %.3f ms per run\n", pgrep_s * 1000);
  double ratio = agent_s / pgrep_s;
  printf("ratio proc.num / pgrep: %.2f (target: at most 2.00) %s\n", ratio, ratio <= 2.0 ? "OK" : "SLOW");
  return agent_count >= EXTRA_PROCESSES && ratio <= 2.0 ? 0 : 1;
}
