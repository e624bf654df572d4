// Process titles shown by ps: "progname: title", written over the original
// argument strings and the environment strings that follow them, never past
// their end. The environment is first copied to the heap, so that getenv and
// the commands the agent runs still see it. /proc/PID/cmdline then shows the
// title, while the short name (comm) stays the program's own.
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"

namespace {

char *title_area = nullptr;
size_t title_size = 0;

// The end (terminating NUL) of the run of strings that starts at `end` + 1
// and goes on while each string begins right after the previous one.
char *contiguous_end(char *end, char *const *strings) {
  for (size_t i = 0; strings[i] != nullptr && strings[i] == end + 1; i++) end = strings[i] + strlen(strings[i]);
  return end;
}

// Gives the process a heap copy of its environment, so that the original
// strings can be overwritten.
void move_environment() {
  size_t count = 0;
  while (environ[count] != nullptr) count++;
  auto **copy = static_cast<char **>(kvr_malloc(nullptr, (count + 1) * sizeof(char *)));
  for (size_t i = 0; i < count; i++) copy[i] = kvr_strdup(nullptr, environ[i]);
  copy[count] = nullptr;
  environ = copy;
}

}  // namespace

void kvr_init_proctitle(int argc, char **argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || title_area != nullptr) return;
  char *end = contiguous_end(argv[0] + strlen(argv[0]), argv + 1);
  // The environment is used only when it follows the arguments directly.
  if (environ != nullptr && environ[0] == end + 1) {
    end = contiguous_end(end, environ);
    move_environment();
  }
  title_area = argv[0];
  title_size = static_cast<size_t>(end - argv[0]) + 1;
}

void kvr_setproctitle(const char *fmt, ...) {
  if (title_area == nullptr || title_size < 2) return;
  char title[2048];
  size_t len = kvr_snprintf(title, sizeof(title), "%s: ", progname);
  va_list args;
  va_start(args, fmt);
  kvr_vsnprintf(title + len, sizeof(title) - len, fmt, args);
  va_end(args);
  memset(title_area, 0, title_size);
  memcpy(title_area, title, strnlen(title, title_size - 1));
}
