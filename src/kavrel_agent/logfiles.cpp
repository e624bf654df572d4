// The single-file log reader of the active log checks. Each active-check
// process calls it for its own checks; nothing is shared between processes.
#include "kavrel_agent/logfiles.h"

#include <cerrno>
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

// Opens the file and applies the position rules to its size. The file is
// opened before it is examined, so that the size comes from the open file
// (fstat) without a second path lookup; an open failure is still reported as
// the failure of stat when the path does not stat either.
int open_log(const char *filename, uint64_t *lastlogsize, unsigned char skip_old_data) {
  struct stat buf;
  int fd = kvr_open_rdonly(filename);
  int open_errno = errno;
  if (fd == -1 ? stat(filename, &buf) != 0 : fstat(fd, &buf) != 0) {
    kavrel_log(LVL_WARN, "cannot stat '%s': %s", filename, kvr_strerror(errno));
    if (fd != -1) ::close(fd);
    return -1;
  }
  adjust_position(filename, static_cast<uint64_t>(buf.st_size), lastlogsize, skip_old_data);
  if (fd == -1) kavrel_log(LVL_WARN, "cannot open '%s': %s", filename, kvr_strerror(open_errno));
  return fd;
}

}  // namespace

int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64, "process_log", filename, *lastlogsize);

  kvr_fd_owner file{open_log(filename, lastlogsize, skip_old_data)};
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
  if (nbytes > 0) {
    *lastlogsize += static_cast<uint64_t>(nbytes);
    *value = convert_to_utf8(buffer, static_cast<size_t>(nbytes), encoding);
    kvr_rtrim(*value, "\r\n ");
  }
  return SUCCEED;
}
