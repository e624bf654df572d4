// Reading of a rotated set of log files as one stream, one line per call.
// Each active-check process calls it for its own checks; nothing is shared.
#pragma once

#include <cstdint>

#include "kavrel_agent/logfiles.h"

// Reads the next line of the set that `filename` names (a directory and a
// regular expression for the file names), from the file of modification time
// *mtime at position *lastlogsize, and advances both. SUCCEED with *value a
// new UTF-8 text (the caller frees it) or untouched when there is no new
// line; FAIL when the set cannot be read.
int process_logrt(const char *filename, uint64_t *lastlogsize, int *mtime, char **value, const char *encoding,
                  unsigned char skip_old_data, log_identity_t *identity);
