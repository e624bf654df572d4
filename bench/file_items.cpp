// Benchmark of the file items and of the log reader against the coreutils
// tools measured in the same run: vfs.file.md5sum and vfs.file.cksum of a
// large file against md5sum and cksum, vfs.file.regexp with the match on the
// last line against grep -m1, and process_log over a file of 100-byte lines.
// Files are made in a fresh temporary directory and removed at the end.
//
// Usage: bench_file_items [big-file-MB [log-MB [regexp-MB]]]
// (defaults 512, 100 and 20).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kavrel_agent/logfiles.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrsysinfo/common/file.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

constexpr size_t MB = 1024 * 1024;
constexpr size_t LINE_SIZE = 100;

double seconds(const std::function<void()> &fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs, so that a stray pause does not decide a ratio.
double best_of_three(const std::function<void()> &fn) {
  double best = seconds(fn);
  for (int i = 0; i < 2; i++) best = std::min(best, seconds(fn));
  return best;
}

void write_random_file(const std::string &path, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) exit(EXIT_FAILURE);
  static uint64_t block[MB / sizeof(uint64_t)];
  uint64_t x = 88172645463325252ULL;
  for (size_t done = 0; done < size; done += MB) {
    for (auto &w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    fwrite(block, 1, std::min(MB, size - done), f);
  }
  fclose(f);
}

// Lines of exactly 100 bytes; the last one holds the word "needle".
void write_log_file(const std::string &path, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) exit(EXIT_FAILURE);
  size_t lines = size / LINE_SIZE;
  for (size_t i = 0; i < lines; i++) {
    const char *word = i + 1 == lines ? "needle" : "line";
    fprintf(f, "%-*s\n", static_cast<int>(LINE_SIZE - 1),
            (std::to_string(i) + " " + word + " of the log").c_str());
  }
  fclose(f);
}

void run_command(const std::string &cmd) {
  if (system((cmd + " > /dev/null").c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(EXIT_FAILURE);
  }
}

void run_item(kvr_metric_func_t fn, const std::string &param) {
  AGENT_RESULT result;
  init_result(&result);
  if (fn("", param.c_str(), 0, &result) != SYSINFO_OK) {
    fprintf(stderr, "item failed: %s\n", param.c_str());
    exit(EXIT_FAILURE);
  }
  free_result(&result);
}

void compare(const char *what, kvr_metric_func_t fn, const std::string &param, const std::string &cmd) {
  run_command(cmd);  // warms the page cache
  double tool = best_of_three([&] { run_command(cmd); });
  double item = best_of_three([&] { run_item(fn, param); });
  printf("%-18s item %8.3f s   %-10s %8.3f s   ratio %5.2f\n", what, item,
         cmd.substr(0, cmd.find(' ')).c_str(), tool, item / tool);
}

// The least a log line can cost when, as the reader does, the file is opened,
// examined, read at the position and closed for every line: those four
// system calls alone, over the same file; returns lines per second.
double syscall_floor(const std::string &path, size_t lines) {
  char buf[1024];
  struct stat st;
  double t = seconds([&] {
    for (size_t i = 0; i < lines; i++) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd == -1 || fstat(fd, &st) != 0 ||
          pread(fd, buf, sizeof(buf), static_cast<off_t>(i * LINE_SIZE)) < 0)
        abort();
      close(fd);
    }
  });
  return lines / t;
}

void bench_process_log(const std::string &path) {
  uint64_t lastlogsize = 0;
  log_identity_t identity{};
  size_t lines = 0;
  double t = seconds([&] {
    for (;;) {
      char *value = nullptr;
      if (process_log(path.c_str(), &lastlogsize, &value, "", 0, &identity) != 0 || value == nullptr) break;
      kvr_free(value);
      lines++;
    }
  });
  double floor = syscall_floor(path, lines);
  printf("%-18s %zu lines in %.3f s: %.0f lines/s (target above 200000)\n", "process_log", lines, t,
         lines / t);
  printf("%-18s open+fstat+pread+close per line: %.0f lines/s; process_log/floor %.2f\n", "syscall floor",
         floor, (lines / t) / floor);
}

}  // namespace

int main(int argc, char **argv) {
  size_t big_mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 512;
  size_t log_mb = argc > 2 ? strtoul(argv[2], nullptr, 10) : 100;
  size_t regexp_mb = argc > 3 ? strtoul(argv[3], nullptr, 10) : 20;
  // The items give up after Timeout seconds; the benchmark wants them to finish.
  CONFIG_TIMEOUT = 3600;

  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench_file_itemsXXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return EXIT_FAILURE;
  std::string big = tmpl + "/big", log = tmpl + "/log", grep_log = tmpl + "/grep_log";
  write_random_file(big, big_mb * MB);
  write_log_file(log, log_mb * MB);
  write_log_file(grep_log, std::max<size_t>(regexp_mb, 1) * MB);

  printf("md5sum/cksum of %zu MB, regexp over %zu MB, process_log over %zu MB of %zu-byte lines\n", big_mb,
         regexp_mb, log_mb, LINE_SIZE);
  compare("vfs.file.md5sum", VFS_FILE_MD5SUM, big, "md5sum " + big);
  compare("vfs.file.cksum", VFS_FILE_CKSUM, big, "cksum " + big);
  if (regexp_mb > 0)
    compare("vfs.file.regexp", VFS_FILE_REGEXP, grep_log + ",needle", "grep -m1 needle " + grep_log);
  run_command("cat " + log);
  bench_process_log(log);

  unlink(big.c_str());
  unlink(log.c_str());
  unlink(grep_log.c_str());
  rmdir(tmpl.c_str());
  return EXIT_SUCCESS;
}
