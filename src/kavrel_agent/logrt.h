// Reading of a rotated log set: the files of one directory whose names match
// a pattern, read as one stream in the order of their modification times, one
// line per call. Each active-check process calls it for its own checks;
// nothing is shared between processes. A check's state keeps the file being
// read open between calls.
#pragma once

#include <cstdint>

#include "kavrel_agent/logfiles.h"

// Reads the next line of the set named by `filename` (a directory path whose
// last component is a regular expression for file names). *lastlogsize and
// *mtime are the position the server stores: the byte offset in, and the
// modification time of, the file being read; both are updated. On SUCCEED
// *value holds a new UTF-8 text (the caller frees it) without trailing
// carriage returns, line feeds and spaces, or is left untouched when no file
// has a new line. skip_old_data 1 starts at the end of the newest file.
//
// `identity`, when not null, is what the calling process remembers of the
// file it was reading (all zero at first, and again after a restart). With it
// the reader finds that file again after a rename (same inode) or in its
// rotated copy after a copy-and-truncate (same bytes before the position),
// finishes it before the newer files, and keeps the position at the end of
// the last file read until a newer file has a line. A caller that puts
// *lastlogsize and *mtime back (a line it could not store) puts back the
// identity saved with them too.
//
// `state` is what the caller keeps between calls (log_state_t): within a
// pass the reader goes on in the file it holds without listing the
// directory again. Null shares the process's own, and every call is a pass
// of its own.
//
// FAIL (with a warning logged) when the directory or the pattern is unusable,
// no file matches, or a file cannot be read.
int process_logrt(const char *filename, uint64_t *lastlogsize, int *mtime, char **value, const char *encoding,
                  unsigned char skip_old_data, log_identity_t *identity, log_state_t *state = nullptr);
