// The one seam through which the platform layer reaches /proc and /sys: every
// path is read under a root prefix, "/" by default, that tests point at a
// fixture tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvrplatform/text.h"

// Sets the root prefix (tests only); null or "" restores "/".
void kvr_platform_set_root(const char *root);
// Whether the root is "/", so that what the running kernel answers directly
// (sockets, netlink) describes the files read.
bool kvr_platform_is_host();
// A number that changes whenever the root is set, so that whatever was
// opened under an earlier root can be told apart.
uint64_t kvr_platform_root_epoch();
// Stores root + path (path starts with '/') in buf; returns false when cut.
bool kvr_platform_path(char *buf, size_t size, const char *path);

// Opens root + path read-only and close-on-exec, retrying on EINTR; returns
// the descriptor, or -1 with errno set.
int kvr_platform_open(const char *path);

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
  kvr_fd_owner fd_;
  alignas(8) char buf_[4096];
  size_t len_ = 0, pos_ = 0;
};
