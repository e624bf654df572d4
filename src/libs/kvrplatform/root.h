// The one seam through which the platform layer reaches /proc and /sys: every
// path is read under a root prefix, "/" by default, that tests point at a
// fixture tree.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

// Sets the root prefix (tests only); null or "" restores "/".
void kvr_platform_set_root(const char *root);
// Returns the current root prefix, without a trailing slash ("" for "/").
const char *kvr_platform_root();
// Stores root + path (path starts with '/') in buf; returns false when cut.
bool kvr_platform_path(char *buf, size_t size, const char *path);

// Opens root + path read-only and close-on-exec, retrying on EINTR; returns
// the descriptor, or -1 with errno set.
int kvr_platform_open(const char *path);

// Opens the directory root + path, close-on-exec, retrying on EINTR; the
// descriptor, or -1 with errno set.
int kvr_platform_open_dir(const char *path);
// Opens the file `name` of an open directory read-only and close-on-exec,
// which spares the walk of the directory's path for each of its files.
int kvr_platform_open_at(int dirfd, const char *name);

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

// Lists the entries of the directory root + path, "." and ".." left out,
// through a buffer of its own: no heap buffer and no status call per
// listing, which matters to the chain of records built on every request.
// The directory is closed when the object leaves scope.
class kvr_platform_dir {
 public:
  explicit kvr_platform_dir(const char *path);
  kvr_platform_dir(const kvr_platform_dir &) = delete;
  kvr_platform_dir &operator=(const kvr_platform_dir &) = delete;
  // False when the directory cannot be opened.
  bool ok() const { return fd_.get() >= 0; }
  // Stores the next entry's name (valid until the next call) and returns
  // true; false at the end or on a read error.
  bool next(std::string_view *name);

 private:
  kvr_platform_fd fd_;
  alignas(8) char buf_[4096];
  size_t len_ = 0, pos_ = 0;
};
