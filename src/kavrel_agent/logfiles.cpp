// The single-file log reader of the active log checks. Each active-check
// process calls it for its own checks; nothing is shared between processes.
#include "kavrel_agent/logfiles.h"

#include <cerrno>
#include <cinttypes>
#include <sys/stat.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/read.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t MAX_LINE_SIZE = 65536;

}  // namespace

int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64, "process_log", filename, *lastlogsize);

  struct stat buf;
  if (stat(filename, &buf) != 0) {
    kavrel_log(LVL_WARN, "cannot stat '%s': %s", filename, kvr_strerror(errno));
    return FAIL;
  }
  uint64_t size = static_cast<uint64_t>(buf.st_size);
  if (skip_old_data == 1) {
    *lastlogsize = size;
    kavrel_log(LVL_DEBUG, "skipping existing filename:'%s' lastlogsize:%" PRIu64, filename, *lastlogsize);
  }
  // Truncated, or replaced by a shorter file: start again from its first line.
  if (size < *lastlogsize) *lastlogsize = 0;

  kvr_fd_owner file{kvr_open_rdonly(filename)};
  if (file.fd == -1) {
    kavrel_log(LVL_WARN, "cannot open '%s': %s", filename, kvr_strerror(errno));
    return FAIL;
  }
  if (lseek(file.fd, static_cast<off_t>(*lastlogsize), SEEK_SET) == -1) {
    kavrel_log(LVL_WARN, "cannot set position to %" PRIu64 " for '%s': %s", *lastlogsize, filename,
               kvr_strerror(errno));
    return FAIL;
  }

  char buffer[MAX_LINE_SIZE];
  ssize_t nbytes = kvr_read(file.fd, buffer, sizeof(buffer), encoding);
  if (nbytes == -1) {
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
