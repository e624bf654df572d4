// Process titles shown by ps: the title is written over the original
// argument strings, never past their end, so /proc/PID/cmdline shows it
// while the short name (comm) stays the program's own.
#include <cstdarg>
#include <cstring>

#include "kvrcommon/fmt.h"

static char *title_area = nullptr;
static size_t title_size = 0;

void kvr_init_proctitle(int argc, char **argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  char *end = argv[0] + strlen(argv[0]);
  // Only the contiguous run of argument strings is ours to reuse.
  for (int i = 1; i < argc && argv[i] == end + 1; i++) end = argv[i] + strlen(argv[i]);
  title_area = argv[0];
  title_size = static_cast<size_t>(end - argv[0]) + 1;
}

void kvr_setproctitle(const char *fmt, ...) {
  if (title_area == nullptr || title_size < 2) return;
  char title[2048];
  va_list args;
  va_start(args, fmt);
  kvr_vsnprintf(title, sizeof(title), fmt, args);
  va_end(args);
  memset(title_area, 0, title_size);
  strncpy(title_area, title, title_size - 1);
}
