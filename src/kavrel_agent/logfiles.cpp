// The single-file log reader of the active log checks. Each active-check
// process calls it for its own checks; nothing is shared between processes.
#include "kavrel_agent/logfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cinttypes>
#include <sys/stat.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/read.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t MAX_LINE_SIZE = 65536;

// Moves the position to the end for skip_old_data, and back to the start of
// a file that became smaller than it (truncated, or replaced by a shorter
// file).
void adjust_position(const char *filename, uint64_t size, uint64_t *lastlogsize, unsigned char skip_old_data) {
  if (skip_old_data == 1) {
    *lastlogsize = size;
    kavrel_log(LVL_DEBUG, "skipping existing filename:'%s' lastlogsize:%" PRIu64, filename, *lastlogsize);
  }
  if (size < *lastlogsize) *lastlogsize = 0;
}

// Whether the open file is another one than the check read before: a new
// device or inode (renamed away and re-created), or, on the same inode, other
// bytes just before the position (deleted and re-created on a reused inode,
// or copied away and truncated, and written past the old position since).
bool file_replaced(int fd, const struct stat &st, uint64_t position, const log_identity_t *identity) {
  if (identity == nullptr || identity->known == 0) return false;
  if (identity->dev != st.st_dev || identity->ino != st.st_ino) return true;
  if (identity->tail_len == 0 || position < identity->tail_len) return false;
  unsigned char tail[sizeof(identity->tail)];
  off_t from = static_cast<off_t>(position - identity->tail_len);
  ssize_t n = ::pread(fd, tail, identity->tail_len, from);
  return n != static_cast<ssize_t>(identity->tail_len) || memcmp(tail, identity->tail, identity->tail_len) != 0;
}

// Remembers the file and the bytes of `line` just before the new position.
// The tail is left empty when the line's last bytes are not all in `line`
// (a line feed consumed behind a full buffer).
void remember_file(const struct stat &st, const char *line, size_t stored, size_t consumed,
                   log_identity_t *identity) {
  if (identity == nullptr) return;
  if (identity->known == 0 || identity->dev != st.st_dev || identity->ino != st.st_ino) identity->tail_len = 0;
  identity->known = 1;
  identity->dev = st.st_dev;
  identity->ino = st.st_ino;
  if (consumed == 0) return;
  identity->tail_len = stored == consumed ? std::min(stored, sizeof(identity->tail)) : 0;
  memcpy(identity->tail, line + stored - identity->tail_len, identity->tail_len);
}

// Opens the file and applies the position rules to it. The file is opened
// before it is examined, so that the size comes from the open file (fstat)
// without a second path lookup; an open failure is still reported as the
// failure of stat when the path does not stat either.
int open_log(const char *filename, uint64_t *lastlogsize, unsigned char skip_old_data,
             const log_identity_t *identity, struct stat *st) {
  int fd = kvr_open_rdonly_stat(filename, st);
  int open_errno = errno;
  if (fd == -1 && stat(filename, st) != 0) {
    kavrel_log(LVL_WARN, "cannot stat '%s': %s", filename, kvr_strerror(errno));
    return -1;
  }
  if (fd != -1 && file_replaced(fd, *st, *lastlogsize, identity)) {
    kavrel_log(LVL_DEBUG, "'%s' is a new file, reading it from its start", filename);
    *lastlogsize = 0;
  }
  adjust_position(filename, static_cast<uint64_t>(st->st_size), lastlogsize, skip_old_data);
  if (fd == -1) kavrel_log(LVL_WARN, "cannot open '%s': %s", filename, kvr_strerror(open_errno));
  return fd;
}

}  // namespace

int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data, log_identity_t *identity) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64, "process_log", filename, *lastlogsize);

  struct stat st;
  kvr_fd_owner file{open_log(filename, lastlogsize, skip_old_data, identity, &st)};
  if (file.fd == -1) return FAIL;

  char buffer[MAX_LINE_SIZE];
  ssize_t nbytes = kvr_read_at(file.fd, static_cast<off_t>(*lastlogsize), buffer, sizeof(buffer), encoding);
  if (nbytes == -1) {
    if (errno == ESPIPE || errno == EINVAL)
      kavrel_log(LVL_WARN, "cannot set position to %" PRIu64 " for '%s': %s", *lastlogsize, filename,
                 kvr_strerror(errno));
    else
      kavrel_log(LVL_WARN, "cannot read from '%s': %s", filename, kvr_strerror(errno));
    return FAIL;
  }
  size_t consumed = static_cast<size_t>(nbytes), stored = std::min(consumed, sizeof(buffer));
  remember_file(st, buffer, stored, consumed, identity);
  if (consumed > 0) {
    *lastlogsize += consumed;
    *value = convert_to_utf8(buffer, stored, encoding);
    kvr_rtrim(*value, "\r\n ");
  }
  return SUCCEED;
}
