// The reading core that the log readers (process_log, process_logrt) share:
// opening a log file, recognising it again (its identity), reading its lines
// from a byte position in large blocks, reporting the failures alike and
// converting the lines to UTF-8; and the state a log check keeps between its
// passes (the file it holds open, and for a rotated set the last listing and
// the compiled file-name pattern). Each active-check process has its own
// block buffer and states; nothing is shared between processes.
#pragma once

#include <regex.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The most one line delivers; a longer line comes in pieces of this size.
inline constexpr size_t LOG_LINE_MAX = 65536;
// Log files held open by one process at most. Past it a check reads its file
// without keeping it open between passes.
inline constexpr int LOG_FILES_KEPT_MAX = 1000;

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

// Whether the status is of the file that the identity records.
inline bool is_identity_file(const struct stat &st, const log_identity_t &identity) {
  return st.st_dev == identity.dev && st.st_ino == identity.ino;
}

// A log file open for reading: its descriptor (-1 for none), its status when
// it was opened or last examined, and a number of its own that tells the
// block buffer whose bytes it holds.
struct log_file_t {
  int fd = -1;
  struct stat st {};
  uint64_t id = 0;
};

// One file of a rotated set, as seen when the directory was listed.
struct st_logfile {
  std::string filename;
  int mtime;
  // Orders the files modified within one second: several rotations in one
  // second leave files whose whole-second times are equal.
  long mtime_ns;
  dev_t dev;
  ino_t ino;
};

// The file-name pattern of a rotated set, compiled once and kept while the
// check names the same pattern. The same search as kvr_regexp_match, under
// the same cost budget (the server sends the pattern); a pattern that does
// not compile matches nothing.
class log_name_pattern {
 public:
  log_name_pattern() = default;
  log_name_pattern(const log_name_pattern &) = delete;
  log_name_pattern &operator=(const log_name_pattern &) = delete;
  ~log_name_pattern() { release(); }
  void use(const std::string &pattern);
  bool matches(const char *name) const;

 private:
  void release();
  std::string text_;
  regex_t re_{};
  bool ok_ = false;
  bool compiled_ = false;
};

// A copy being made of a file of a rotated set: the device and inode of the
// original and of the copy.
struct log_copy_t {
  dev_t dev;
  ino_t ino;
  dev_t copy_dev;
  ino_t copy_ino;
};

// A listing of a rotated set kept for the next pass: while the directory is
// unchanged and the newest file is the one being read, the set is read on
// without a new listing.
struct log_listing_t {
  std::string filename;
  dev_t dev;
  ino_t ino;
  struct timespec mtime;
  std::string newest;
};

// What a log check keeps between its passes. At most one descriptor, closed
// with the state. A pass starts with log_state_begin_pass; within a pass the
// readers go on from where the previous line ended while the caller hands
// back the position they gave, without looking at the file again, so that a
// pass costs a few system calls however many lines it delivers.
struct log_state_t {
  log_state_t() = default;
  log_state_t(const log_state_t &) = delete;
  log_state_t &operator=(const log_state_t &) = delete;
  ~log_state_t();

  log_file_t kept;
  // Whether `kept` counts against the process's bound, and so stays open
  // after the pass.
  bool counted = false;
  // The file kept is known to be the one the position belongs to, from
  // `cursor` on (`cursor_mtime` for a set), until the pass ends.
  bool in_pass = false;
  uint64_t cursor = 0;
  int cursor_mtime = 0;

  // Rotated sets: the set's parameter and its directory, the pass's files,
  // oldest first, and the index of the one held; the listing kept for the
  // next pass; the compiled file-name pattern.
  std::string set_name;
  std::string directory;
  std::vector<st_logfile> files;
  size_t index = 0;
  // The directory did not change while `files` was listed. A listing taken
  // while a rotation renames files may miss a file or give a name the
  // status of another; it then tells where the file held goes on, but not
  // which file follows it.
  bool listed_whole = false;
  // The file last seen being made as a copy of the file read, while that
  // file was not yet truncated. Once it is, a copy shorter than the position
  // holds no line that was not read: what the original held past the copy's
  // end was written after the copying ended, and read before the truncation.
  std::optional<log_copy_t> copy;
  std::optional<log_listing_t> listing;
  log_name_pattern pattern;
};

// Starts a pass: the file is examined again at the next read.
void log_state_begin_pass(log_state_t *state);
// Closes the file kept, if any, and forgets where it was.
void log_state_close(log_state_t *state);
// Hands `file` to the state (closing the one it held before). Past the
// process's bound of LOG_FILES_KEPT_MAX kept files it is held until the next
// pass only.
void log_state_keep(log_state_t *state, log_file_t *file);
// The state for callers that keep none: one per process, a new pass per call.
log_state_t *log_state_shared();

// Opens `path` read-only into *file; false (errno set, nothing open) on failure.
bool log_open(const char *path, log_file_t *file);
// The same, with the failure logged: "cannot stat" when the path does not
// stat either, else "cannot open". With `gone`, a path that no longer exists
// sets *gone and is logged at debug level only.
bool log_open_reported(const char *path, log_file_t *file, bool *gone);
// Closes a file that no state keeps.
void log_close(log_file_t *file);

// The line at byte `pos` of the file: returns the bytes it takes (0 at the end
// of the data, -1 on a read error with errno set) and points *line at its
// first *stored bytes, valid until the next read of any file.
ssize_t log_read_line(const log_file_t &file, uint64_t pos, const char *encoding, const char **line,
                      size_t *stored);
// Whether the file holds, just before `pos`, the bytes the identity
// remembers; false also when it is shorter than `pos` or cannot be read.
bool log_holds_tail(const log_file_t &file, uint64_t pos, const log_identity_t &identity);
// Remembers the file and the bytes just before `pos` in it (as many as the
// tail holds). When they cannot be read (the file shrank below `pos`), a
// record of the same file keeps the bytes it holds, and one of another file
// is left with an empty tail.
void log_remember(log_identity_t *identity, const log_file_t &file, uint64_t pos);
// Whether the shorter of two files holds, just before its end, the bytes that
// the longer one holds there, as a copy of the other that is being made, or
// has been made, does; false when either is empty or cannot be read.
bool log_ends_alike(const log_file_t &a, const log_file_t &b);

// The position rules of a file of `size` bytes: skip_old_data 1 starts at its
// end, and a file smaller than the position (truncated, or replaced by a
// shorter file) is read again from its start.
void log_adjust_position(const char *path, uint64_t size, uint64_t *lastlogsize, unsigned char skip_old_data);

// Logs why reading `path` at `pos` failed, from errno; `what` is "" or
// "file " as the reader's messages name the path.
void log_report_read_error(const char *what, const char *path, uint64_t pos);
// A new UTF-8 text of the line without its trailing carriage returns, line
// feeds and spaces; the caller frees it.
char *log_line_value(const char *line, size_t stored, const char *encoding);
