// Reading of one log file, one line per call, from a byte position that the
// caller keeps between calls. A caller with a state of its own (a log check)
// keeps the file open between calls and reads it in blocks; the file is
// examined again at the first call of each pass.
#pragma once

#include <cstdint>

#include "kavrel_agent/log_reader.h"

// Reads the next line of `filename` from *lastlogsize and advances the
// position past it. On SUCCEED *value holds a new UTF-8 text (the caller
// frees it) without its trailing carriage returns, line feeds and spaces, or
// is left untouched when there is no new line. A file smaller than the
// position is read again from its start; skip_old_data 1 starts at the
// current end. FAIL (with a warning logged) when the file cannot be read.
// `identity`, when given, is what the caller remembers of the file between
// calls: a file that is not the one read before (another inode, or other
// bytes before the position) is read from its start, and the record is
// updated. Null applies the position rules alone.
// `state` is what the caller keeps between calls (log_state_t); null shares
// the process's own, and every call is a pass of its own.
int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data, log_identity_t *identity, log_state_t *state = nullptr);
