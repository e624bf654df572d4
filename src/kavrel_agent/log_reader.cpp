// The reading core of the log checks: one block buffer per process, the files
// the checks keep open and their bound, the identity of a file, and the
// messages and conversion that both readers share. Each active-check process
// has its own; nothing is shared between processes.
#include "kavrel_agent/log_reader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "kvrcommon/mem.h"
#include "kvrcommon/read.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrplatform/regcomp.h"
#include "kvrplatform/text.h"

namespace {

constexpr size_t TAIL_MAX = sizeof(log_identity_t::tail);
// What one read takes beyond the longest line.
constexpr size_t BLOCK_READ = 65536;
// Descriptors left to everything else of the process (sockets, directory
// listings, the log file, commands) when its limit is low. The limit is not
// raised: descriptors past 1024 do not fit the select() of the service
// checks.
constexpr rlim_t OTHER_DESCRIPTORS = 24;

// The bytes of one file from `offset` on: the line being read, the bytes just
// before it (for the identity) and what follows, read in one go. One buffer
// serves every check of the process: a check reads its lines in one pass, and
// the next pass reads from the position again.
struct block_t {
  uint64_t file_id = 0;  // 0: holds nothing
  uint64_t offset = 0;
  size_t len = 0;
  // The last read found the end of the file.
  bool at_end = false;
  char data[TAIL_MAX + LOG_LINE_MAX + BLOCK_READ];
};
block_t block;

uint64_t next_file_id = 1;
int files_kept = 0;
bool bound_reported = false;

// Linux makes an append visible to readers a page at a time (pages and
// folios are multiples of 4096 bytes), so a line written whole by one write
// can be seen cut where a page ends while the write is filling the next one.
constexpr uint64_t APPEND_STEP = 4096;
// How long after its last change a file may still be in the middle of one.
constexpr time_t WRITE_SECONDS = 1;

bool block_holds(const log_file_t &file, uint64_t from, uint64_t to) {
  return block.file_id == file.id && block.offset <= from && to <= block.offset + block.len;
}

// Whether a last line without its line end that ends at `end` may be the
// first part of a line that a write is still appending: the end is where a
// page ends, and the file changed within the last WRITE_SECONDS.
bool write_may_go_on(const log_file_t &file, uint64_t end) {
  struct stat st;
  return end % APPEND_STEP == 0 && fstat(file.fd, &st) == 0 && st.st_mtime + WRITE_SECONDS >= time(nullptr);
}

// Makes the block hold the file from up to TAIL_MAX bytes before `pos` on,
// keeping what it holds of it and reading behind that; false on a read error.
bool fill(const log_file_t &file, uint64_t pos) {
  uint64_t from = pos - std::min<uint64_t>(TAIL_MAX, pos);
  if (block.file_id == file.id && block.offset <= pos && pos <= block.offset + block.len) {
    size_t drop = from > block.offset ? static_cast<size_t>(from - block.offset) : 0;
    memmove(block.data, block.data + drop, block.len - drop);
    block.len -= drop;
    block.offset += drop;
  } else {
    block.file_id = file.id;
    block.offset = from;
    block.len = 0;
  }
  size_t room = sizeof(block.data) - block.len;
  ssize_t n = kvr_no_eintr([&] {
    return ::pread(file.fd, block.data + block.len, room, static_cast<off_t>(block.offset + block.len));
  });
  if (n == -1) {
    block.file_id = 0;
    return false;
  }
  block.len += static_cast<size_t>(n);
  block.at_end = static_cast<size_t>(n) < room;
  return true;
}

// Log files a process may keep open: LOG_FILES_KEPT_MAX, or less when the
// descriptor limit leaves no room for them.
int kept_bound() {
  static const int bound = [] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(LOG_FILES_KEPT_MAX) + OTHER_DESCRIPTORS)
      return LOG_FILES_KEPT_MAX;
    return limit.rlim_cur > OTHER_DESCRIPTORS ? static_cast<int>(limit.rlim_cur - OTHER_DESCRIPTORS) : 0;
  }();
  return bound;
}

}  // namespace

void log_name_pattern::use(const std::string &pattern) {
  if (compiled_ && pattern == text_) return;
  release();
  text_ = pattern;
  ok_ = kvr_regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB) == 0;
  compiled_ = true;
}

bool log_name_pattern::matches(const char *name) const { return ok_ && regexec(&re_, name, 0, nullptr, 0) == 0; }

void log_name_pattern::release() {
  if (ok_) regfree(&re_);
  ok_ = compiled_ = false;
}

log_state_t::~log_state_t() { log_state_close(this); }

void log_state_begin_pass(log_state_t *state) {
  state->in_pass = false;
  // A file held past the bound is held for one pass only.
  if (state->kept.fd != -1 && !state->counted) log_close(&state->kept);
  // The file may have changed since the block was read.
  if (state->kept.id != 0 && block.file_id == state->kept.id) block.file_id = 0;
}

void log_state_close(log_state_t *state) {
  state->in_pass = false;
  if (state->kept.fd == -1) return;
  log_close(&state->kept);
  if (state->counted) files_kept--;
  state->counted = false;
}

void log_state_keep(log_state_t *state, log_file_t *file) {
  if (file->fd == -1 || file->id == state->kept.id) return;
  log_state_close(state);
  state->kept = *file;
  file->fd = -1;
  state->counted = files_kept < kept_bound();
  if (state->counted) {
    files_kept++;
  } else if (!bound_reported) {
    kavrel_log(LVL_WARN, "cannot keep more than %d log files open: the others are opened for every pass",
               kept_bound());
    bound_reported = true;
  }
}

log_state_t *log_state_shared() {
  static log_state_t shared;
  log_state_begin_pass(&shared);
  return &shared;
}

bool log_open(const char *path, log_file_t *file) {
  file->fd = kvr_open_rdonly_stat(path, &file->st);
  if (file->fd == -1) return false;
  file->id = next_file_id++;
  return true;
}

bool log_open_reported(const char *path, log_file_t *file, bool *gone) {
  if (log_open(path, file)) return true;
  int open_errno = errno;
  struct stat st;
  if (gone != nullptr && open_errno == ENOENT) {
    kavrel_log(LVL_DEBUG, "'%s' was removed before it could be read", path);
    *gone = true;
  } else if (stat(path, &st) != 0) {
    kavrel_log(LVL_WARN, "cannot stat '%s': %s", path, kvr_strerror(errno));
  } else {
    kavrel_log(LVL_WARN, "cannot open '%s': %s", path, kvr_strerror(open_errno));
  }
  return false;
}

void log_close(log_file_t *file) {
  if (block.file_id == file->id) block.file_id = 0;
  // Not reported: a kept file is closed long after it was named, often once
  // it was renamed or removed, so no path would say which file failed, and
  // closing a descriptor only read from loses nothing.
  if (file->fd != -1) ::close(file->fd);
  *file = log_file_t{};
}

ssize_t log_read_line(const log_file_t &file, uint64_t pos, const char *encoding, const char **line,
                      size_t *stored) {
  // A second read makes room for the longest line, so it settles every line.
  for (int reads = 0; reads < 2; reads++) {
    if (block_holds(file, pos, pos)) {
      size_t at = static_cast<size_t>(pos - block.offset), open_len;
      size_t len = kvr_line_in(block.data + at, block.len - at, block.at_end, LOG_LINE_MAX, encoding, stored);
      *line = block.data + at;
      // A line that only the end of the data ends is left for a later call
      // while a write may still be completing it; after that it is taken as
      // it stands.
      // The page test comes first: it settles almost every line at once.
      if (len > 0 && block.at_end && write_may_go_on(file, pos + len) &&
          kvr_line_in(block.data + at, block.len - at, false, LOG_LINE_MAX, encoding, &open_len) == 0)
        return 0;
      if (len > 0 || block.at_end) return static_cast<ssize_t>(len);
    }
    if (!fill(file, pos)) return -1;
  }
  return 0;
}

bool log_holds_tail(const log_file_t &file, uint64_t pos, const log_identity_t &identity) {
  size_t len = identity.tail_len;
  if (pos > static_cast<uint64_t>(file.st.st_size) || len > pos || len > TAIL_MAX) return false;
  if (len == 0) return true;
  if (!block_holds(file, pos - len, pos) && !fill(file, pos)) return false;
  return block_holds(file, pos - len, pos) &&
         memcmp(block.data + (pos - len - block.offset), identity.tail, len) == 0;
}

void log_remember(log_identity_t *identity, const log_file_t &file, uint64_t pos) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(TAIL_MAX, pos));
  unsigned char tail[TAIL_MAX];
  if (block_holds(file, pos - want, pos)) {
    memcpy(tail, block.data + (pos - want - block.offset), want);
  } else if (want > 0 &&
             kvr_no_eintr([&] { return ::pread(file.fd, tail, want, static_cast<off_t>(pos - want)); }) !=
                 static_cast<ssize_t>(want)) {
    // The file shrank below the position since it was examined. A record of
    // the same file was made at this position and keeps the bytes before it:
    // they are what finds the copy of a file that a copy-and-truncate has
    // just emptied.
    bool same = identity->known != 0 && is_identity_file(file.st, *identity);
    if (!same) *identity = log_identity_t{1, file.st.st_dev, file.st.st_ino, 0, {}};
    return;
  }
  identity->known = 1;
  identity->dev = file.st.st_dev;
  identity->ino = file.st.st_ino;
  identity->tail_len = want;
  memcpy(identity->tail, tail, want);
}

bool log_ends_alike(const log_file_t &a, const log_file_t &b) {
  uint64_t end = static_cast<uint64_t>(std::min(a.st.st_size, b.st.st_size));
  if (end == 0) return false;
  // The bytes before the end are read from the block where it holds them,
  // else alone: the block stays with the file being read.
  log_identity_t tail_a{}, tail_b{};
  log_remember(&tail_a, a, end);
  log_remember(&tail_b, b, end);
  return tail_a.tail_len > 0 && tail_a.tail_len == tail_b.tail_len &&
         memcmp(tail_a.tail, tail_b.tail, tail_a.tail_len) == 0;
}

void log_adjust_position(const char *path, uint64_t size, uint64_t *lastlogsize, unsigned char skip_old_data) {
  if (skip_old_data == 1) {
    *lastlogsize = size;
    kavrel_log(LVL_DEBUG, "skipping existing filename:'%s' lastlogsize:%" PRIu64, path, *lastlogsize);
  }
  if (size < *lastlogsize) *lastlogsize = 0;
}

void log_report_read_error(const char *what, const char *path, uint64_t pos) {
  if (errno == ESPIPE || errno == EINVAL)
    kavrel_log(LVL_WARN, "cannot set position to %" PRIu64 " for %s'%s': %s", pos, what, path, kvr_strerror(errno));
  else
    kavrel_log(LVL_WARN, "cannot read from '%s': %s", path, kvr_strerror(errno));
}

char *log_line_value(const char *line, size_t stored, const char *encoding) {
  char *value = convert_to_utf8(const_cast<char *>(line), stored, encoding);
  kvr_rtrim(value, "\r\n ");
  return value;
}
