// The one seam through which the platform layer reaches /proc and /sys: every
// path is read under a root prefix, "/" by default, that tests point at a
// fixture tree.
#pragma once

#include <cstddef>
#include <unistd.h>

// Sets the root prefix (tests only); null or "" restores "/".
void kvr_platform_set_root(const char *root);
// Returns the current root prefix, without a trailing slash ("" for "/").
const char *kvr_platform_root();
// Stores root + path (path starts with '/') in buf; returns false when cut.
bool kvr_platform_path(char *buf, size_t size, const char *path);

// Opens root + path read-only and close-on-exec, retrying on EINTR; returns
// the descriptor, or -1 with errno set.
int kvr_platform_open(const char *path);

// Closes the descriptor it holds when it leaves scope.
class kvr_platform_fd {
 public:
  explicit kvr_platform_fd(int fd) : fd_(fd) {}
  ~kvr_platform_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  kvr_platform_fd(const kvr_platform_fd &) = delete;
  kvr_platform_fd &operator=(const kvr_platform_fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
