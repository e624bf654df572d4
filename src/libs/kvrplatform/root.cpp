// Root prefix of every /proc and /sys path the platform layer reads.
#include "kvrplatform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static char platform_root[1024] = "";

void kvr_platform_set_root(const char *root) {
  if (root == nullptr || strcmp(root, "/") == 0) root = "";
  snprintf(platform_root, sizeof(platform_root), "%s", root);
  size_t len = strlen(platform_root);
  while (len > 0 && platform_root[len - 1] == '/') platform_root[--len] = '\0';
}

const char *kvr_platform_root() { return platform_root; }

bool kvr_platform_path(char *buf, size_t size, const char *path) {
  int n = snprintf(buf, size, "%s%s", platform_root, path);
  return n >= 0 && static_cast<size_t>(n) < size;
}

int kvr_platform_open(const char *path) {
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

int kvr_platform_open_dir(const char *path) {
  char full[4096];
  if (!kvr_platform_path(full, sizeof(full), path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd;
  do fd = ::open(full, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int kvr_platform_open_at(int dirfd, const char *name) {
  int fd;
  do fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

kvr_platform_dir::kvr_platform_dir(const char *path) : fd_(kvr_platform_open_dir(path)) {}

bool kvr_platform_dir::next(std::string_view *name) {
  for (;;) {
    if (pos_ >= len_) {
      if (fd_.get() < 0) return false;
      long n = syscall(SYS_getdents64, fd_.get(), buf_, sizeof(buf_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    const auto *e = reinterpret_cast<const dirent64 *>(buf_ + pos_);
    pos_ += e->d_reclen;
    std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") {
      *name = entry;
      return true;
    }
  }
}
