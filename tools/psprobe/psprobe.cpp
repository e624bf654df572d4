// psprobe: lists the processes whose short name matches a basic regular
// expression, with their arguments and memory sizes, from the same process
// records the agent's process items read. Stand-alone: it links only the
// platform layer (whose guarded regcomp refuses patterns that would take
// glibc seconds and gigabytes to compile) and shares nothing with a running
// agent.
#include <dirent.h>
#include <regex.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kvrplatform/psinfo.h"
#include "kvrplatform/regcomp.h"
#include "kvrplatform/root.h"

namespace {

constexpr size_t REGEX_ERROR_LEN = 100;

// The process directory, opened once and kept for the life of the program.
DIR *proc_dir = nullptr;

bool open_proc_dir() {
  if (proc_dir != nullptr) return true;
  char path[1025];
  if (!kvr_platform_path(path, sizeof(path), "/proc")) return false;
  proc_dir = opendir(path);
  return proc_dir != nullptr;
}

// The pattern, compiled at the first process record read and kept for the
// others; ends the program with status 1 when it does not compile.
const regex_t &compiled_pattern(const char *pattern) {
  static regex_t re;
  static bool compiled = false;
  if (!compiled) {
    if (kvr_regcomp(&re, pattern, 0) != 0) {
      fprintf(stderr, "Could not compile regex\n");
      exit(1);
    }
    compiled = true;
  }
  return re;
}

// Matches one process record against the pattern, printing its line on a
// match; ends the program with status 1 on a regular-expression error.
void probe_process(const char *pattern, const char *entry, const psinfo_t &psi, ssize_t got) {
  const regex_t &re = compiled_pattern(pattern);
  int rc = regexec(&re, psi.pr_fname, 0, nullptr, 0);
  if (rc == 0) {
    printf("fd: %zd, proc_info: %zd ", got, static_cast<ssize_t>(sizeof(psi)));
    printf("PS name:%s PID:%s, ", psi.pr_fname, entry);
    printf("PS args:%s, ", psi.pr_psargs);
    printf("PS size:%zu K, ", psi.pr_size);
    printf("PS rssize:%zu K\n", psi.pr_rssize);
  } else if (rc != REG_NOMATCH) {
    char text[REGEX_ERROR_LEN];
    regerror(rc, &re, text, sizeof(text));
    fprintf(stderr, "Regex match failed: %s\n", text);
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    printf("Enter one argument which corresponds to the process name:\n");
    return 0;
  }
  const char *pattern = argv[1];
  printf("Search for %s process\n", pattern);
  if (!open_proc_dir()) return 0;
  seekdir(proc_dir, 0);
  while (const dirent *entry = readdir(proc_dir)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    psinfo_t psi;
    ssize_t got = kvr_psinfo_read(entry->d_name, &psi);
    // A process that ended since the directory was read is skipped silently.
    if (got < 0 && (errno == ENOENT || errno == ESRCH)) continue;
    if (got != static_cast<ssize_t>(sizeof(psi))) {
      printf("cannot read1\n");
      continue;
    }
    probe_process(pattern, entry->d_name, psi, got);
  }
  return 0;
}
