// Whole-file reads under the platform root, shared by the layer's readers of
// process, memory and socket tables. Nothing is kept between calls.
#include "kvrplatform/procfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "kvrplatform/root.h"

namespace {

// Owns one descriptor for the length of a read.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_below_root(const char *path) {
  char full[4096];
  if (!kvr_platform_path(full, sizeof(full), path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd;
  do fd = ::open(full, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads until `size` bytes or the end of the file; -1 on a read error.
ssize_t read_fully(int fd, char *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t kvr_read_proc_file(const char *path, char *buf, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  fd_guard fd(open_below_root(path));
  if (fd.get() < 0) return -1;
  ssize_t n = read_fully(fd.get(), buf, size - 1);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

bool kvr_read_proc_text(const char *path, std::string *out) {
  fd_guard fd(open_below_root(path));
  if (fd.get() < 0) return false;
  out->clear();
  char chunk[16384];
  for (;;) {
    ssize_t n = read_fully(fd.get(), chunk, sizeof(chunk));
    if (n < 0) return false;
    out->append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof(chunk)) return true;
  }
}
