// What glibc's regcomp costs for the pattern shapes that the repetition
// budget of kvr_regcomp has to judge: repetitions side by side (10, 100 and
// 1000 terms of {0,255}, {1,255}, {255}, "a+"), nested repetitions, the
// single large counts and anchors on empty paths. Each pattern is compiled in
// a child process of its own, under an address-space cap, so that one that
// expands into gigabytes fails there with REG_ESPACE instead of taking the
// machine; the child's peak resident size comes from wait4. A one-character
// pattern compiled the same way is the baseline of the run, and the memory
// column is the peak above it. The last columns say how long one regexec of a
// 200-byte line takes, what kvr_regcomp estimates (MB) and whether it accepts
// the pattern.
// usage: bench_regcomp_cost [cap-MB [extended-pattern...]]   (default 2048 MB
// and the shapes below)
#include <regex.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvrplatform/regcomp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct shape {
  std::string label;
  std::string pattern;
  int cflags;
};

// `count` terms made by `term` from the letters a..z in turn.
std::string side_by_side(int count, const std::string &suffix) {
  std::string p;
  for (int i = 0; i < count; i++) p += static_cast<char>('a' + i % 26) + suffix;
  return p;
}

std::string repeated(const std::string &piece, int count) {
  std::string p;
  for (int i = 0; i < count; i++) p += piece;
  return p;
}

std::vector<shape> shapes() {
  constexpr int E = REG_EXTENDED | REG_NEWLINE;
  std::vector<shape> s;
  s.push_back({"a", "a", E});
  for (int n : {1, 4, 10, 100, 1000}) s.push_back({std::to_string(n) + " x {0,255}", side_by_side(n, "{0,255}"), E});
  for (int n : {10, 100, 1000}) s.push_back({std::to_string(n) + " x {1,255}", side_by_side(n, "{1,255}"), E});
  for (int n : {10, 100, 1000}) s.push_back({std::to_string(n) + " x {255}", side_by_side(n, "{255}"), E});
  s.push_back({"1001 x a+", repeated("a+", 1001), E});
  s.push_back({"6 x \\{200\\} (basic)", side_by_side(6, "\\{200\\}"), 0});
  for (const char *nested : {"(a{10}){100}", "((ab){100}){100}", "((ab){100}){1000}", "(a{0,10}){0,100}",
                             "(a{0,50}){0,50}", "(a{0,100}){0,100}", "(a{0,255}){0,30}", "(a{0,255}){0,50}",
                             "(a{0,255}){0,255}", "(a{255}){0,255}", "(a?){200}", "(a?){1000}",
                             "((a{0,10}){0,10}){0,10}", "((a|b){0,50}){0,50}"})
    s.push_back({nested, nested, E});
  s.push_back({"(((a+)+)+)+ x 10", repeated("(((a+)+)+)+", 10), E});
  for (const char *single : {"x{1,255}", "(a|b){1,255}", "x{0,1000}", "x{0,5000}", "x{32767}", "x{1,32767}",
                             "(a|b){1,20000}"})
    s.push_back({single, single, E});
  // Anchors, whose constraint glibc copies along the empty paths after them.
  for (const char *anchored : {"(^){0,25}", "(^){0,75}", "(\\b){0,15}", "(\\b){0,17}", "(\\b){0,50}",
                               "^(a{0,50}){0,50}$", "^(a{0,255}){0,30}$", "^x{0,1000}$", "\\bx{0,255}\\b"})
    s.push_back({anchored, anchored, E});
  s.push_back({"50 x \\b", repeated("\\b", 50), E});
  return s;
}

struct figures {
  bool compiled = false;
  double compile_ms = 0, exec_us = 0;
  long peak_kb = 0;
};

// Compiles (and runs once) `s` in a child capped at `cap_mb`.
figures measure(const shape &s, long cap_mb) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    struct rlimit cap {static_cast<rlim_t>(cap_mb) << 20, static_cast<rlim_t>(cap_mb) << 20};
    setrlimit(RLIMIT_AS, &cap);
    alarm(120);
    figures f;
    regex_t re;
    auto start = Clock::now();
    f.compiled = regcomp(&re, s.pattern.c_str(), s.cflags) == 0;
    f.compile_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (f.compiled) {
      std::string line = std::string(190, 'z') + "0123456789";
      start = Clock::now();
      regexec(&re, line.c_str(), 0, nullptr, 0);
      f.exec_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    if (write(out[1], &f, sizeof(f)) != static_cast<ssize_t>(sizeof(f))) _exit(1);
    _exit(0);
  }
  close(out[1]);
  figures f;
  bool got = read(out[0], &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
  close(out[0]);
  struct rusage use {};
  int status;
  wait4(pid, &status, 0, &use);
  if (!got) f = figures{};
  f.peak_kb = use.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  long cap_mb = argc > 1 ? atol(argv[1]) : 2048;
  std::vector<shape> all = shapes();
  if (argc > 2) {
    all.resize(1);
    for (int i = 2; i < argc; i++) all.push_back({argv[i], argv[i], REG_EXTENDED | REG_NEWLINE});
  }
  figures base = measure(all.front(), cap_mb);
  printf("glibc regcomp, one child process per pattern, address space capped at %ld MB\n", cap_mb);
  printf("baseline (pattern \"a\"): peak %ld KB\n\n", base.peak_kb);
  printf("| pattern | length | compiles | compile ms | peak MB above baseline | regexec of 200 bytes, us | estimate MB | kvr_regcomp |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  for (const shape &s : all) {
    figures f = measure(s, cap_mb);
    bool accepted = kvr_regex_within_budget(s.pattern.c_str(), s.cflags);
    printf("| %s | %zu | %s | %.2f | %.1f | %.1f | %.1f | %s |\n", s.label.c_str(), s.pattern.size(),
           f.compiled ? "yes" : "no (REG_ESPACE or killed)", f.compile_ms,
           static_cast<double>(f.peak_kb - base.peak_kb) / 1024.0, f.exec_us,
           kvr_regex_cost(s.pattern.c_str(), s.cflags) / (1024.0 * 1024.0), accepted ? "accepted" : "refused");
    fflush(stdout);
  }
  return 0;
}
