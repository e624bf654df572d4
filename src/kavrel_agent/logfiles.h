// Reading of one log file, one line per call, from a byte position that the
// caller keeps between calls. The file is opened and closed on every call,
// so a log check holds no descriptor between evaluations.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What an active-check process remembers of the file a log check was last
// reading, beyond the position the server stores. It lives only in memory:
// after a restart the check starts without it and the position rules alone
// decide. `known` is 0 until the check has read a file; `tail` holds the
// `tail_len` bytes just before the position, so that a rotated copy of the
// file can be recognised by its content.
struct log_identity_t {
  int known;
  dev_t dev;
  ino_t ino;
  size_t tail_len;
  unsigned char tail[64];
};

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
int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data, log_identity_t *identity);
