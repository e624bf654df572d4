// Rotated log sets: not read yet, every call fails.
#include "kavrel_agent/logrt.h"

#include "kvrcommon/codes.h"

int process_logrt(const char *, uint64_t *, int *, char **, const char *, unsigned char, log_identity_t *) {
  return FAIL;
}
