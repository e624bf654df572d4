// Benchmark of the rotated-log reader under a steady writer: one logrt check
// with maxlines 1000 and a delay of 1 second follows a set that a writer
// appends to at a fixed rate while logrotate rotates it every few seconds
// (alternately by rename and re-create and by copy and truncate). Reports the
// lines delivered per second against the writer's rate, lost and repeated
// lines, the p50/p99 delay from write to read, and the reader's CPU share
// beside that of `tail -F` following the same file in the same run.
//
// Usage: bench_logrt [seconds [lines-per-second [rotate-every-seconds]]]
// (defaults 60, 1000 and 10). Needs /usr/sbin/logrotate.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavrel_agent/logrt.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"

namespace {

constexpr int MAXLINES = 1000;
constexpr const char *LOGROTATE = "/usr/sbin/logrotate";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleep_until_ns(int64_t t) {
  int64_t left = t - now_ns();
  if (left > 0) usleep(static_cast<useconds_t>(left / 1000));
}

// Appends "<number> <write time in ns> <padding>" lines in bursts of 10 ms,
// reopening the file for each burst as an application that follows its
// rotation does, until `end_ns`.
[[noreturn]] void write_lines(const std::string &path, int rate, int64_t end_ns) {
  const int64_t burst_ns = 10000000;
  double due = 0;
  uint64_t number = 0;
  for (int64_t t = now_ns(); t < end_ns; t += burst_ns) {
    sleep_until_ns(t);
    std::string text;
    for (due += rate * (burst_ns / 1e9); due >= 1; due--) {
      char line[128];
      snprintf(line, sizeof(line), "%08" PRIu64 " %" PRId64 " the quick brown fox jumps over the lazy dog\n", number++,
               now_ns());
      text += line;
    }
    int fd;
    while ((fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) == -1) usleep(100);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(EXIT_FAILURE);
    close(fd);
  }
  _exit(EXIT_SUCCESS);
}

pid_t start(const std::vector<std::string> &argv, const char *out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int run(const std::vector<std::string> &argv) {
  int status = 0;
  waitpid(start(argv, "/dev/null"), &status, 0);
  return status;
}

// CPU seconds that process `pid` has used, from /proc/PID/stat.
double cpu_seconds_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15 (utime, stime) follow state and ten more after the name.
  sscanf(text.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string write_config(const std::string &dir, const std::string &log, const char *name, const char *how) {
  std::string conf = dir + "/" + name;
  std::ofstream(conf) << log << " {\n  rotate 1000\n  missingok\n  " << how << "\n}\n";
  chmod(conf.c_str(), 0644);
  return conf;
}

uint64_t lines_on_disk(const std::string &dir) {
  uint64_t lines = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path());
    lines += static_cast<uint64_t>(std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
  }
  return lines;
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  int rate = argc > 2 ? atoi(argv[2]) : 1000;
  int rotate_every = argc > 3 ? atoi(argv[3]) : 10;
  if (seconds < 1 || rate < 1 || rotate_every < 1 || access(LOGROTATE, X_OK) != 0) {
    fprintf(stderr, "usage: %s [seconds [lines-per-second [rotate-every]]] (needs %s)\n", argv[0], LOGROTATE);
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "bench_logrtXXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::filesystem::create_directory(dir + "/logs");
  std::string log = dir + "/logs/app.log";
  std::ofstream(log).flush();
  std::string key = dir + "/logs/^app\\.log(\\.[0-9]+)?$";
  std::string confs[2] = {write_config(dir, log, "create.conf", "create"),
                          write_config(dir, log, "copy.conf", "copytruncate")};
  std::string state = dir + "/state";

  int64_t t0 = now_ns();
  int64_t end = t0 + static_cast<int64_t>(seconds) * 1000000000;
  pid_t writer = fork();
  if (writer == 0) write_lines(log, rate, end);
  pid_t tail = start({"/usr/bin/tail", "-F", "-q", "-n", "+1", log}, "/dev/null");

  uint64_t lastlogsize = 0;
  int mtime = 0;
  log_identity_t identity{};
  // What a check keeps between its passes: the file open, the listing.
  log_state_t reader;
  std::vector<double> delays;
  uint64_t expected = 0, lost = 0, repeated = 0, delivered = 0;
  double cpu_before = own_cpu_seconds();
  int rotations = 0;
  // One pass a second, as a check with a delay of 1; two more seconds after
  // the writer stops let the last lines arrive.
  for (int pass = 1; pass <= seconds + 2; pass++) {
    sleep_until_ns(t0 + static_cast<int64_t>(pass) * 1000000000);
    if (pass < seconds && pass % rotate_every == 0) {
      run({LOGROTATE, "-f", "-s", state, confs[rotations++ % 2]});
    }
    log_state_begin_pass(&reader);
    for (int n = 0; n < MAXLINES; n++) {
      char *value = nullptr;
      if (process_logrt(key.c_str(), &lastlogsize, &mtime, &value, "", 0, &identity, &reader) != SUCCEED) break;
      if (value == nullptr) break;
      uint64_t number = 0;
      int64_t written = 0;
      if (sscanf(value, "%" SCNu64 " %" SCNd64, &number, &written) == 2) {
        delays.push_back(static_cast<double>(now_ns() - written) / 1e9);
        if (number < expected) repeated++;
        if (number > expected) lost += number - expected;
        expected = std::max(expected, number + 1);
        delivered++;
      }
      kvr_free(value);
    }
  }
  double reader_cpu = own_cpu_seconds() - cpu_before;
  // Lines that copy-and-truncate itself drops (written between its copy and
  // its truncation) are not on disk; only those on disk count against the
  // reader.
  uint64_t on_disk = lines_on_disk(dir + "/logs");
  double tail_cpu = cpu_seconds_of(tail);
  kill(tail, SIGTERM);
  waitpid(tail, nullptr, 0);
  int status = 0;
  waitpid(writer, &status, 0);
  double wall = static_cast<double>(now_ns() - t0) / 1e9;

  printf("writer: %d lines/s for %d s, %d rotations (rename and copy-and-truncate alternately)\n", rate, seconds,
         rotations);
  printf("delivered: %" PRIu64 " lines, %.1f lines/s over the writing time (writer %d/s); skipped %" PRIu64
         " (of them dropped by copy-and-truncate before they reached the disk: %" PRIu64 "), repeated %" PRIu64 "\n",
         delivered, static_cast<double>(delivered) / seconds, rate, lost, expected - on_disk, repeated);
  printf("delay write->read: p50 %.3f s, p99 %.3f s\n", percentile(delays, 0.5), percentile(delays, 0.99));
  printf("CPU share of one core: reader %.3f %%, tail -F (baseline) %.3f %%, ratio %.2f\n",
         100 * reader_cpu / wall, 100 * tail_cpu / wall, tail_cpu > 0 ? reader_cpu / tail_cpu : 0.0);
  std::filesystem::remove_all(dir);
  return delivered == on_disk && repeated == 0 ? 0 : 1;
}
