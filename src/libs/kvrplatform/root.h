// The one seam through which the platform layer reaches /proc and /sys: every
// path is read under a root prefix, "/" by default, that tests point at a
// fixture tree.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>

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

// Owns a directory stream of root + path, closed when it leaves scope; get()
// is null when the directory cannot be opened.
class kvr_platform_dir {
 public:
  explicit kvr_platform_dir(const char *path);
  ~kvr_platform_dir() {
    if (dir_ != nullptr) closedir(dir_);
  }
  kvr_platform_dir(const kvr_platform_dir &) = delete;
  kvr_platform_dir &operator=(const kvr_platform_dir &) = delete;
  DIR *get() const { return dir_; }

 private:
  DIR *dir_;
};
