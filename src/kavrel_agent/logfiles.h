// Reading of one log file, one line per call, from a byte position that the
// caller keeps between calls. The file is opened and closed on every call,
// so a log check holds no descriptor between evaluations.
#pragma once

#include <cstdint>

// Reads the next line of `filename` from *lastlogsize and advances the
// position past it. On SUCCEED *value holds a new UTF-8 text (the caller
// frees it) without its trailing carriage returns, line feeds and spaces, or
// is left untouched when there is no new line. A file smaller than the
// position is read again from its start; skip_old_data 1 starts at the
// current end. FAIL (with a warning logged) when the file cannot be read.
int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data);
