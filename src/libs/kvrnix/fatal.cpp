// Crash reports. Runs inside the handler of a crashing process, which ends
// right after; it shares nothing but the log with the other processes.
#include "kvrnix/fatal.h"

#include <cstdio>
#include <cstring>

#include "kvrlog/log.h"
#include "kvrplatform/root.h"

namespace {

struct signal_name_t {
  int sig;
  const char *name;
};

// Searched from the top by get_signal_name; a signal without an entry, such as SIGCHLD, comes out
// as "unknown".
constexpr signal_name_t signal_names[] = {
    {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
    {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},
    {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},
};

// Copies the map to the log, one entry per line read; if it cannot be opened, one line says so and
// the rest of the report still follows.
void print_memory_map() {
  char path[4096];
  FILE *f = kvr_platform_path(path, sizeof(path), "/proc/self/maps") ? fopen(path, "re") : nullptr;
  if (f == nullptr) {
    kavrel_log(LVL_CRIT, "memory map not available for this platform");
    return;
  }
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr) {
    // fgets keeps the newline, so the last character is cut before logging.
    line[strlen(line) - 1] = '\0';
    // Passed as an argument because a mapped file's path may contain '%'.
    kavrel_log(LVL_CRIT, "%s", line);
  }
  fclose(f);
}

}  // namespace

const char *get_signal_name(int sig) {
  for (const auto &entry : signal_names)
    if (entry.sig == sig) return entry.name;
  return "unknown";
}

// The parameters stay unnamed because nothing here reads them; on_crash logs the signal details
// before calling this.
void print_fatal_info(int, siginfo_t *, void *) {
  kavrel_log(LVL_CRIT, "====== Fatal information: ======");
  kavrel_log(LVL_CRIT, "program counter not available for this architecture");
  kavrel_log(LVL_CRIT, "=== Registers: ===");
  kavrel_log(LVL_CRIT, "register dump not available for this architecture");
  kavrel_log(LVL_CRIT, "=== Backtrace: ===");
  kavrel_log(LVL_CRIT, "backtrace not available for this platform");
  kavrel_log(LVL_CRIT, "=== Memory map: ===");
  print_memory_map();
  kavrel_log(LVL_CRIT, "================================");
}
