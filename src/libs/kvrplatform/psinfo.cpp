// psinfo_t from Linux's per-process files: /proc/PID/stat (short name, state,
// ids, sizes), /proc/PID/status (real and effective ids) and
// /proc/PID/cmdline (arguments). One read of each per record.
#include "kvrplatform/psinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "kvrplatform/text.h"

namespace {

char state_of(char letter) {
  switch (letter) {
    case 'R': return SRUN;
    case 'Z': return SZOMB;
    case 'T':
    case 't': return SSTOP;
    default: return SSLEEP; // S, D, I and anything unknown
  }
}

// Bytes of /proc/PID/cmdline read for the 79 characters kept: arguments
// after them, even past empty ones, are seen, and a rewritten title's NUL
// padding is seen to be only padding.
constexpr size_t kCmdlineLookahead = 1024;

// Fields after the short name of /proc/PID/stat, counted from the state (1).
enum stat_field : int {
  STAT_STATE = 1,
  STAT_PPID = 2,
  STAT_PGRP = 3,
  STAT_SESSION = 4,
  STAT_THREADS = 18,
  STAT_START = 20,
  STAT_VSIZE = 21,
  STAT_RSS = 22,
};

bool store_stat_field(int field, std::string_view word, psinfo_t *psi, uint64_t pagesize) {
  uint64_t v;
  switch (field) {
    case STAT_STATE:
      psi->pr_lwp.pr_sname = word.empty() ? '?' : word[0];
      psi->pr_lwp.pr_state = state_of(psi->pr_lwp.pr_sname);
      return true;
    case STAT_PPID: return kvr_parse_number(word, &psi->pr_ppid);
    case STAT_PGRP: return kvr_parse_number(word, &psi->pr_pgid);
    case STAT_SESSION: return kvr_parse_number(word, &psi->pr_sid);
    case STAT_THREADS: return kvr_parse_number(word, &psi->pr_nlwp);
    case STAT_START: return kvr_parse_number(word, &psi->pr_start);
    case STAT_VSIZE:
      if (!kvr_parse_number(word, &v)) return false;
      psi->pr_size = static_cast<size_t>(v / 1024);
      return true;
    case STAT_RSS:
      if (!kvr_parse_number(word, &v)) return false;
      psi->pr_rssize = static_cast<size_t>(v * pagesize / 1024);
      return true;
    default: return true;
  }
}

// The figure after "name:" on the line that begins with it, or false.
bool status_line(std::string_view text, std::string_view name, std::string_view *rest) {
  while (!text.empty()) {
    std::string_view line = kvr_next_line(&text);
    if (line.starts_with(name)) {
      *rest = line.substr(name.size());
      return true;
    }
  }
  return false;
}

// Real and effective ids of a "Uid:" or "Gid:" line.
bool status_ids(std::string_view text, std::string_view name, unsigned *real, unsigned *effective) {
  std::string_view rest;
  return status_line(text, name, &rest) && kvr_parse_number(kvr_next_word(&rest), real) &&
         kvr_parse_number(kvr_next_word(&rest), effective);
}

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Reads /proc/<entry>/<file> into buf; the length or -1.
ssize_t read_pid_file(const char *entry, const char *file, char *buf, size_t size) {
  char path[1100];
  int n = snprintf(path, sizeof(path), "/proc/%s/%s", entry, file);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return kvr_text_read(path, buf, size);
}

}  // namespace

bool kvr_parse_pid_stat(const char *text, size_t len, psinfo_t *psi, uint64_t pagesize) {
  std::string_view all(text, len);
  // The short name may hold blanks and parentheses: it runs from the first
  // '(' to the last ')'.
  size_t open = all.find('(');
  size_t close = all.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  std::string_view head = all.substr(0, open);
  if (!kvr_parse_number(kvr_next_word(&head), &psi->pr_pid)) return false;
  std::string_view name = all.substr(open + 1, close - open - 1);
  size_t keep = name.size() < PRFNSZ - 1 ? name.size() : PRFNSZ - 1;
  memcpy(psi->pr_fname, name.data(), keep);
  psi->pr_fname[keep] = '\0';
  std::string_view rest = all.substr(close + 1);
  for (int field = STAT_STATE; field <= STAT_RSS; field++) {
    std::string_view word = kvr_next_word(&rest);
    if (word.empty() || !store_stat_field(field, word, psi, pagesize)) return false;
  }
  return true;
}

bool kvr_parse_pid_status(const char *text, size_t len, psinfo_t *psi) {
  std::string_view all(text, len);
  return status_ids(all, "Uid:", &psi->pr_uid, &psi->pr_euid) && status_ids(all, "Gid:", &psi->pr_gid, &psi->pr_egid);
}

void kvr_fill_psargs(const char *cmdline, size_t len, psinfo_t *psi) {
  // A process that rewrote its title leaves NUL padding after it.
  while (len > 0 && cmdline[len - 1] == '\0') len--;
  if (len > PRARGSZ - 1) len = PRARGSZ - 1;
  if (len == 0) {
    memcpy(psi->pr_psargs, psi->pr_fname, PRFNSZ);
    return;
  }
  for (size_t i = 0; i < len; i++) psi->pr_psargs[i] = cmdline[i] == '\0' ? ' ' : cmdline[i];
  psi->pr_psargs[len] = '\0';
}

ssize_t kvr_psinfo_read(const char *entry, psinfo_t *psi) {
  memset(psi, 0, sizeof(*psi));
  char buf[4096];
  ssize_t n = read_pid_file(entry, "stat", buf, sizeof(buf));
  if (n < 0) return -1;
  if (!kvr_parse_pid_stat(buf, static_cast<size_t>(n), psi, page_size())) {
    errno = EIO;
    return -1;
  }
  if ((n = read_pid_file(entry, "status", buf, sizeof(buf))) < 0) return -1;
  if (!kvr_parse_pid_status(buf, static_cast<size_t>(n), psi)) {
    errno = EIO;
    return -1;
  }
  // Read past the 79 characters kept: only what follows tells the NUL before
  // a further argument, which stays a blank, from the trailing NULs.
  char args[kCmdlineLookahead];
  if ((n = read_pid_file(entry, "cmdline", args, sizeof(args))) < 0) return -1;
  kvr_fill_psargs(args, static_cast<size_t>(n), psi);
  return static_cast<ssize_t>(sizeof(*psi));
}

bool kvr_other_process_runs(pid_t pid) {
  if (pid == getpid()) return false;
  char entry[24];
  snprintf(entry, sizeof(entry), "%ld", static_cast<long>(pid));
  // The state is all that is asked: the first of the record's files holds it.
  char buf[4096];
  ssize_t n = read_pid_file(entry, "stat", buf, sizeof(buf));
  if (n < 0) return errno != ENOENT && errno != ESRCH;
  psinfo_t psi{};
  return !kvr_parse_pid_stat(buf, static_cast<size_t>(n), &psi, page_size()) || psi.pr_lwp.pr_state != SZOMB;
}
