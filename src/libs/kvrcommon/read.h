// Line reading in a character encoding and conversion to UTF-8, shared by the
// log checks and the file items. Nothing is kept between calls; the file
// position of the caller's descriptor is the only state.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Opens `path` read-only and close-on-exec, retrying on EINTR, without
// blocking in the open itself; -1 on failure.
int kvr_open_rdonly(const char *path);
// The same, and stores what fstat says of the open file in *st; -1 (errno
// set, nothing open) when either fails.
int kvr_open_rdonly_stat(const char *path, struct stat *st);

// Reads the line at the current position of `fd` into `buffer` (at most
// `size` bytes), line end included, and leaves the position just behind it.
// A line without a line end is taken as it stands, cut to whole characters
// of the encoding. Returns the number of bytes stored, 0 at the end of the
// file, -1 on a read error. A carriage return that fills the buffer's last
// character and the line feed just behind it in the file are one line end:
// the position moves past both, the line feed is not stored.
ssize_t kvr_read(int fd, char *buffer, size_t size, const char *encoding);

// The line at the start of `data`, judged as kvr_read judges the line at its
// position with a buffer of `size` bytes, when `have` bytes of the file from
// there are known and `at_end` says that the file ends behind them. Returns
// the bytes the line takes in the file and stores in *stored how many of them
// kvr_read would store (the line feed behind a full buffer is not); 0 when
// the bytes known cannot tell yet (never when `at_end`) or hold no line.
size_t kvr_line_in(const char *data, size_t have, bool at_end, size_t size, const char *encoding, size_t *stored);

// The line ends of an encoding (kept in read.cpp).
struct line_ends_t;

// Reads the lines of a file from its start, one after another, with the
// line boundaries kvr_read would give, but from a buffer of its own filled
// by large reads (at offsets: the file must be seekable) instead of three
// system calls per line. Lines are at most `max_line` bytes.
class kvr_line_reader {
 public:
  kvr_line_reader(int fd, const char *encoding, size_t max_line);
  ~kvr_line_reader();
  kvr_line_reader(const kvr_line_reader &) = delete;
  kvr_line_reader &operator=(const kvr_line_reader &) = delete;
  // The next line, line end included, as a pointer into the reader's buffer
  // (valid until the next call) in *line; returns its length, 0 at the end
  // of the file, -1 on a read error.
  ssize_t next(char **line);

 private:
  bool fill();
  int fd_;
  const line_ends_t &ends_;
  size_t max_line_;
  size_t capacity_;
  char *data_;
  size_t begin_ = 0, end_ = 0;
  off_t file_offset_ = 0;
  bool eof_ = false;
};

// Returns a new NUL-terminated UTF-8 text made from `in_size` bytes of `in`
// in `encoding`; the caller frees it. An empty or unknown encoding passes the
// bytes through; the text is cut at the first sequence that cannot be
// converted.
char *convert_to_utf8(char *in, size_t in_size, const char *encoding);
