// Root prefix of every /proc and /sys path the platform layer reads.
#include "kvrplatform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The prefix is stored without trailing slashes, so the host root is the empty string and a full
// path is plain concatenation. File opens and directory listings both go through open_under_root,
// which refuses a path that would be cut. Setting a root also advances the epoch, by which kept
// descriptors of an earlier root are recognised.
static char platform_root[1024] = "";
static uint64_t root_epoch = 0;

void kvr_platform_set_root(const char *root) {
  if (root == nullptr || strcmp(root, "/") == 0) root = "";
  snprintf(platform_root, sizeof(platform_root), "%s", root);
  // "/fix//" becomes "/fix", and "//" ends up empty and so counts as the host.
  size_t len = strlen(platform_root);
  while (len > 0 && platform_root[len - 1] == '/') platform_root[--len] = '\0';
  root_epoch++;
}

bool kvr_platform_is_host() { return platform_root[0] == '\0'; }

uint64_t kvr_platform_root_epoch() { return root_epoch; }

bool kvr_platform_path(char *buf, size_t size, const char *path) {
  int n = snprintf(buf, size, "%s%s", platform_root, path);
  return n >= 0 && static_cast<size_t>(n) < size;
}

namespace {

int open_under_root(const char *path, int flags) {
  char full[4096];
  if (!kvr_platform_path(full, sizeof(full), path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return kvr_open_cloexec(full, flags);
}

}  // namespace

int kvr_platform_open(const char *path) { return open_under_root(path, O_RDONLY); }

kvr_platform_dir::kvr_platform_dir(const char *path) : fd_(open_under_root(path, O_RDONLY | O_DIRECTORY)) {}

bool kvr_platform_dir::next(std::string_view *name) {
  for (;;) {
    // One getdents64 call can return several variable-length records; pos_ steps through them by
    // d_reclen, and the kernel is asked again only when they are used up.
    if (pos_ >= len_) {
      if (fd_.get() < 0) return false;
      long n = kvr_no_eintr([&] { return syscall(SYS_getdents64, fd_.get(), buf_, sizeof(buf_)); });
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
