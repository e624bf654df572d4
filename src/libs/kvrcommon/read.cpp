// Line reading (kvr_read) and conversion to UTF-8 (convert_to_utf8). The
// line ends of the wide encodings are found on whole characters of the
// encoding, so a UTF-16 or UTF-32 line is never split inside a character.
#include "kvrcommon/read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "kvrcommon/mem.h"
#include "kvrcommon/timelimit.h"
#include "kvrplatform/text.h"

struct line_ends_t {
  size_t width;
  const char *cr;
  const char *lf;
};

namespace {

constexpr line_ends_t UTF16LE_ENDS{2, "\r\0", "\n\0"};
constexpr line_ends_t UTF16BE_ENDS{2, "\0\r", "\0\n"};
constexpr line_ends_t UTF32LE_ENDS{4, "\r\0\0\0", "\n\0\0\0"};
constexpr line_ends_t UTF32BE_ENDS{4, "\0\0\0\r", "\0\0\0\n"};
constexpr line_ends_t SINGLE_BYTE_ENDS{1, "\r", "\n"};

struct encoding_row_t {
  std::string_view name;
  const line_ends_t *ends;
};

constexpr encoding_row_t ENCODINGS[] = {
    {"UNICODE", &UTF16LE_ENDS},     {"UNICODELITTLE", &UTF16LE_ENDS}, {"UTF-16", &UTF16LE_ENDS},
    {"UTF-16LE", &UTF16LE_ENDS},    {"UTF16", &UTF16LE_ENDS},         {"UTF16LE", &UTF16LE_ENDS},
    {"UNICODEBIG", &UTF16BE_ENDS},  {"UNICODEFFFE", &UTF16BE_ENDS},   {"UTF-16BE", &UTF16BE_ENDS},
    {"UTF16BE", &UTF16BE_ENDS},     {"UTF-32", &UTF32LE_ENDS},        {"UTF-32LE", &UTF32LE_ENDS},
    {"UTF32", &UTF32LE_ENDS},       {"UTF32LE", &UTF32LE_ENDS},       {"UTF-32BE", &UTF32BE_ENDS},
    {"UTF32BE", &UTF32BE_ENDS},
};

const line_ends_t &find_line_ends(const char *encoding) {
  for (const auto &row : ENCODINGS)
    if (row.name == encoding) return *row.ends;
  return SINGLE_BYTE_ENDS;
}

// Most lines are far shorter than a full buffer: the first read takes this
// much, and the rest of the buffer is read only when the line's end is not
// settled within it.
constexpr size_t FIRST_READ_SIZE = 1024;

bool char_is(const char *at, const char *seq, size_t width) {
  return width == 1 ? *at == *seq : memcmp(at, seq, width) == 0;
}

// Finds the length of the first line in `have` bytes of data. Returns true
// when more data could not change it: a line feed, or a carriage return with
// a whole character after it.
bool scan_single_byte_line(const char *data, size_t have, size_t *len) {
  const void *lf = memchr(data, '\n', have);
  size_t lf_at = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - data) : have;
  const void *cr = memchr(data, '\r', lf_at);
  if (cr != nullptr) {
    size_t i = static_cast<size_t>(static_cast<const char *>(cr) - data);
    bool next_fits = i + 2 <= have;
    *len = next_fits && data[i + 1] == '\n' ? i + 2 : i + 1;
    return next_fits;
  }
  *len = lf != nullptr ? lf_at + 1 : have;
  return lf != nullptr;
}

bool scan_line(const char *data, size_t have, const line_ends_t &ends, size_t *len) {
  // Most files are in a single-byte encoding: memchr finds their line ends
  // many bytes at a time.
  if (ends.width == 1) return scan_single_byte_line(data, have, len);
  size_t w = ends.width;
  for (size_t i = 0; i + w <= have; i += w) {
    if (char_is(data + i, ends.lf, w)) {
      *len = i + w;
      return true;
    }
    if (char_is(data + i, ends.cr, w)) {
      bool next_fits = i + 2 * w <= have;
      *len = next_fits && char_is(data + i + w, ends.lf, w) ? i + 2 * w : i + w;
      return next_fits;
    }
  }
  *len = have - have % w;
  return false;
}

// An interruption is retried unless it ended the caller's time limit.
ssize_t pread_retry(int fd, char *buffer, size_t size, off_t offset) {
  return kvr_no_eintr_in_time([&] { return ::pread(fd, buffer, size, offset); });
}

// Whether the character at `offset` is a line feed. A carriage return that
// ends a full buffer and this line feed are one line end, split by the
// buffer's size.
bool lf_follows(int fd, off_t offset, const line_ends_t &ends) {
  char next[4];
  return pread_retry(fd, next, ends.width, offset) == static_cast<ssize_t>(ends.width) &&
         char_is(next, ends.lf, ends.width);
}

int open_nonblocking(const char *path) { return kvr_open_cloexec(path, O_RDONLY | O_NONBLOCK); }

// Makes reads from `fd` block again; closes it and returns -1 on failure.
int clear_nonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// The open itself must not block: a FIFO without a writer (or a terminal
// waiting for carrier) would hold the process in open() for good, beyond any
// time limit of the item. Reads afterwards block as usual.
int kvr_open_rdonly(const char *path) {
  int fd = open_nonblocking(path);
  return fd == -1 ? -1 : clear_nonblock(fd);
}

// Reads from a regular file never block, whatever O_NONBLOCK says, so the
// flag is cleared only for other kinds of file: a log check that opens its
// file for every line saves two system calls per line.
int kvr_open_rdonly_stat(const char *path, struct stat *st) {
  int fd = open_nonblocking(path);
  if (fd == -1) return -1;
  if (fstat(fd, st) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return S_ISREG(st->st_mode) ? fd : clear_nonblock(fd);
}

namespace {

// kvr_read for the line that starts at `offset`, without using or moving the
// file position (the file must be seekable). Returns the bytes the line takes
// in the file, which exceeds `size` by the line feed behind a carriage return
// that fills the buffer (the buffer then holds `size` bytes).
ssize_t read_line_at(int fd, off_t offset, char *buffer, size_t size, const char *encoding) {
  size_t first = std::min(size, FIRST_READ_SIZE);
  ssize_t n = pread_retry(fd, buffer, first, offset);
  if (n <= 0) return n;

  const line_ends_t &ends = find_line_ends(encoding);
  size_t have = static_cast<size_t>(n);
  size_t len;
  bool settled = scan_line(buffer, have, ends, &len);
  if (!settled && have == first && first < size) {
    n = pread_retry(fd, buffer + have, size - have, offset + static_cast<off_t>(have));
    if (n == -1) return -1;
    have += static_cast<size_t>(n);
    settled = scan_line(buffer, have, ends, &len);
  }
  if (!settled && have == size && len > 0 && char_is(buffer + len - ends.width, ends.cr, ends.width) &&
      lf_follows(fd, offset + static_cast<off_t>(len), ends))
    len += ends.width;
  return static_cast<ssize_t>(len);
}

}  // namespace

size_t kvr_line_in(const char *data, size_t have, bool at_end, size_t size, const char *encoding, size_t *stored) {
  const line_ends_t &ends = find_line_ends(encoding);
  size_t window = std::min(have, size), len = 0;
  bool settled = window > 0 && scan_line(data, window, ends, &len);
  *stored = len;
  if (settled) return len;
  // The end of a line that is not settled within the bytes known depends on
  // the bytes behind them, unless the file ends there.
  if (window < size) return at_end ? len : 0;
  if (len == 0 || !char_is(data + len - ends.width, ends.cr, ends.width)) return len;
  // A carriage return that ends the full buffer: one line end with the line
  // feed just behind it.
  if (have >= len + ends.width) return char_is(data + len, ends.lf, ends.width) ? len + ends.width : len;
  return at_end ? len : 0;
}

ssize_t kvr_read(int fd, char *buffer, size_t size, const char *encoding) {
  off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset == -1) return -1;
  ssize_t len = read_line_at(fd, offset, buffer, size, encoding);
  if (len > 0 && lseek(fd, offset + len, SEEK_SET) == -1) return -1;
  return std::min(len, static_cast<ssize_t>(size));
}

namespace {

// Each refill reads at least this much.
constexpr size_t READER_BLOCK = 65536;

}  // namespace

kvr_line_reader::kvr_line_reader(int fd, const char *encoding, size_t max_line)
    : fd_(fd),
      ends_(find_line_ends(encoding)),
      max_line_(max_line),
      capacity_(max_line + READER_BLOCK),
      data_(static_cast<char *>(kvr_malloc(nullptr, capacity_))) {}

kvr_line_reader::~kvr_line_reader() { kvr_free(data_); }

// Moves the unread bytes to the front and reads until the buffer is full or
// the file ends; false on a read error.
bool kvr_line_reader::fill() {
  memmove(data_, data_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (!eof_ && end_ < capacity_) {
    ssize_t n = pread_retry(fd_, data_ + end_, capacity_ - end_, file_offset_);
    if (n == -1) return false;
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    file_offset_ += n;
  }
  return true;
}

ssize_t kvr_line_reader::next(char **line) {
  // A line is judged on up to max_line_ bytes, as kvr_read judges it.
  if (end_ - begin_ < max_line_ && !eof_ && !fill()) return -1;
  size_t have = std::min(end_ - begin_, max_line_), len = 0;
  if (have == 0) return 0;
  scan_line(data_ + begin_, have, ends_, &len);
  *line = data_ + begin_;
  begin_ += len;
  return static_cast<ssize_t>(len);
}

char *convert_to_utf8(char *in, size_t in_size, const char *encoding) {
  size_t allocated = in_size + 1;
  char *out = static_cast<char *>(kvr_malloc(nullptr, allocated));
  iconv_t cd = *encoding == '\0' ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    memcpy(out, in, in_size);
    out[in_size] = '\0';
    return out;
  }
  char *in_p = in, *out_p = out;
  size_t in_left = in_size, out_left = in_size;
  while (iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<size_t>(-1) && errno == E2BIG) {
    size_t used = static_cast<size_t>(out_p - out);
    allocated += in_size;
    out = static_cast<char *>(kvr_realloc(out, allocated));
    out_p = out + used;
    out_left += in_size;
  }
  *out_p = '\0';
  iconv_close(cd);
  return out;
}
