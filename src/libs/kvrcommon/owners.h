// Owners that close a descriptor, a stream or a directory once, whatever
// path leaves the scope. Header-only; nothing is shared between processes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

// Owns a descriptor (-1 for none).
struct kvr_fd_owner {
  int fd;
  explicit kvr_fd_owner(int d) : fd(d) {}
  kvr_fd_owner(const kvr_fd_owner &) = delete;
  kvr_fd_owner &operator=(const kvr_fd_owner &) = delete;
  ~kvr_fd_owner() { reset(); }
  // Closes the descriptor now.
  void reset() {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
};

struct kvr_file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using kvr_file_owner = std::unique_ptr<FILE, kvr_file_closer>;

struct kvr_dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};
using kvr_dir_owner = std::unique_ptr<DIR, kvr_dir_closer>;
