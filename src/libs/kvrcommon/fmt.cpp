// Bounded and heap formatting, and the standard-error line of kvr_error.
#include "kvrcommon/fmt.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kvrcommon/mem.h"

// Formats text into fixed buffers or growing heap strings and reports errors on standard error.
// kvr_error first passes its message through kvr_error_to_sink when a sink is set, then prints it;
// both lines start with progname and the process id.
const char *progname = "";

size_t kvr_vsnprintf(char *str, size_t count, const char *fmt, va_list args) {
  assert(str != nullptr);
  int written = vsnprintf(str, count, fmt, args);
  size_t result;
  // With count 8 and a text of 12 characters, vsnprintf returns 12, which is above 7, so the
  // result is 7, the characters really stored.
  if (written == -1 || static_cast<size_t>(written) > count - 1)
    result = count - 1;
  else
    result = static_cast<size_t>(written);
  str[result] = '\0';
  return result;
}

size_t kvr_snprintf(char *str, size_t count, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t result = kvr_vsnprintf(str, count, fmt, args);
  va_end(args);
  return result;
}

char *kvr_dvsprintf(char *dest, const char *fmt, va_list args) {
  size_t size = 1024;
  char *buf;
  for (;;) {
    buf = static_cast<char *>(kvr_malloc(nullptr, size));
    va_list copy;
    // vsnprintf uses up the list it is given, so each round needs a fresh copy of args.
    va_copy(copy, args);
    int n = vsnprintf(buf, size, fmt, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) break;
    // A text of 3000 characters does not fit the first 1024 bytes; n is then 3000 and the next
    // round allocates 3001.
    size = (n != -1) ? static_cast<size_t>(n) + 1 : size * 3 / 2 + 1;
    free(buf);
  }
  free(dest);
  return buf;
}

char *kvr_dsprintf(char *dest, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *result = kvr_dvsprintf(dest, fmt, args);
  va_end(args);
  return result;
}

namespace {

kvr_error_sink_t error_sink = nullptr;

// A copied line is cut to this size; start-up messages are far shorter.
constexpr size_t kSinkLineLen = 4096;

}  // namespace

void kvr_set_error_sink(kvr_error_sink_t sink) { error_sink = sink; }

void kvr_error_to_sink(const char *prefix, const char *fmt, va_list args) {
  if (error_sink == nullptr) return;
  char line[kSinkLineLen];
  // The last byte is held back in both bounds, so len is at most 4094 when the line feed is added.
  size_t len = kvr_snprintf(line, sizeof(line) - 1, "%s [%li]: %s", progname, static_cast<long>(getpid()), prefix);
  len += kvr_vsnprintf(line + len, sizeof(line) - 1 - len, fmt, args);
  line[len++] = '\n';
  error_sink(line, len);
}

void kvr_error(const char *fmt, ...) {
  va_list args;
  if (error_sink != nullptr) {
    va_start(args, fmt);
    kvr_error_to_sink("", fmt, args);
    va_end(args);
  }
  fprintf(stderr, "%s [%li]: ", progname, static_cast<long>(getpid()));
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
}
