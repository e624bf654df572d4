// The active buffer's file on disk: values are appended as they are
// buffered, so that a stopped or killed worker loses none, and leave the file
// only once the server has acknowledged them. One worker owns one file,
// under an exclusive lock that a second agent on the same file cannot take.
// Nothing on the way to the file is followed through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "kavrel_agent/spool_record.h"

// spool_append: a log line that does not fit, since the file holds only log
// lines still unacknowledged.
inline constexpr int SPOOL_FULL = 1;

// One unacknowledged value in the file.
struct spool_entry_t {
  uint64_t offset;
  uint32_t len;
  unsigned char persistent;
};

struct kvr_spool_t {
  int dirfd = -1;
  int fd = -1;
  std::string path;  // as configured, for messages
  std::string name;  // the last component, inside dirfd
  uint64_t limit = 0;
  uint64_t tail = 0;  // end of the last complete record
  std::deque<spool_entry_t> pending;
  uint64_t pending_bytes = 0;
  size_t pending_persistent = 0;
  bool dirty = false;  // written since the last fdatasync
  time_t last_sync = 0;
  // Values dropped to make room since the last warning about them.
  uint64_t dropped = 0;
  time_t dropped_warned = 0;
  int error = 0;  // errno of the last failed write
};

// Visits one value read back from the file; its texts live until the visit
// returns.
using spool_visit_t = void (*)(const spool_value_t &v, void *ctx);

// Opens and locks the file at `path` (created 0600 when missing), renames a
// file that is not a spool of this format to `path`.bad with a warning and
// starts a new one. FAIL after a message that names the file: another agent
// holds the lock, the path passes a symbolic link, is not a regular file or
// cannot be opened.
int spool_open(kvr_spool_t *s, const char *path, uint64_t limit);
// Reads the records of an opened file: the values not acknowledged become
// pending, in their order, and each is visited. A record cut at the end of
// the file is ignored with one warning and cut off; every complete record
// before it is kept. FAIL when the file cannot be read.
int spool_load(kvr_spool_t *s, spool_visit_t visit, void *ctx);
// Appends one value. When the file is full, acknowledged records are
// compacted away and then the oldest values that are not log lines are
// dropped (counted for spool_tick's warning); a value that is not a log line
// and still finds no room is dropped itself. SPOOL_FULL for a log line that
// finds no room, FAIL when the write fails (s->error holds errno; the file is
// as before the call).
int spool_append(kvr_spool_t *s, const spool_value_t &v);
// Visits the first `n` pending values in order. FAIL when the file cannot be
// read back.
int spool_read(const kvr_spool_t *s, size_t n, spool_visit_t visit, void *ctx);
// Marks the first `n` pending values acknowledged with a commit record and
// compacts the file when the acknowledged part is large. FAIL when the
// commit cannot be written: the values go again after a restart.
int spool_acknowledge(kvr_spool_t *s, size_t n);
// Makes the file durable, at most once a second, and warns at most once a
// minute about the values dropped since the last warning.
void spool_tick(kvr_spool_t *s, time_t now);
// Closes the file and its lock.
void spool_close(kvr_spool_t *s);
