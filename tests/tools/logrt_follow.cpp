// Test driver: follows one rotated log set the way an active-check process
// does, keeping the position and the identity of the file last read between
// passes. It reads commands on standard input, one per line:
//   r N   one pass: read up to N lines (0: until no file has a new line) and
//         print each on standard output, then the line "--end--"
//   x     forget the identity, as a restarted process does; prints "--end--"
// and ends at the end of its input. A failed read prints "--fail--".
#include <cstdio>

#include "kavrel_agent/logrt.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"

namespace {

constexpr long kMaxPassLines = 10000000;

bool pass(const char *filename, long limit, uint64_t *lastlogsize, int *mtime, log_identity_t *identity) {
  for (long n = 0; limit == 0 ? n < kMaxPassLines : n < limit; n++) {
    char *value = nullptr;
    if (process_logrt(filename, lastlogsize, mtime, &value, "", 0, identity) != SUCCEED) return false;
    if (value == nullptr) break;
    fputs(value, stdout);
    fputc('\n', stdout);
    kvr_free(value);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY/PATTERN\n", argv[0]);
    return 2;
  }
  uint64_t lastlogsize = 0;
  int mtime = 0;
  log_identity_t identity{};
  char command[64];
  while (fgets(command, sizeof(command), stdin) != nullptr) {
    if (command[0] == 'r') {
      long limit = strtol(command + 1, nullptr, 10);
      if (!pass(argv[1], limit, &lastlogsize, &mtime, &identity)) fputs("--fail--\n", stdout);
    } else if (command[0] == 'x') {
      identity = log_identity_t{};
    }
    fputs("--end--\n", stdout);
    fflush(stdout);
  }
  return 0;
}
