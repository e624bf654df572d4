// Whole-file reads and text scanning for the platform layer. The table of
// kept descriptors belongs to the process that opened them: an entry opened
// under another root or by a parent process is closed and opened anew.
#include "kvrplatform/text.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/vfs.h>

#include <cstring>

#include "kvrplatform/root.h"

namespace {

constexpr size_t kInitialBuf = 16384;

// One read or, from `offset` when it is not negative, one pread.
ssize_t read_some(int fd, char *buf, size_t size, off_t offset) {
  return kvr_no_eintr([&] { return offset < 0 ? ::read(fd, buf, size) : ::pread(fd, buf, size, offset); });
}

// Reads the file open on fd into buf, from its start when `from_start`, else
// from its position. Only the end of the file ends the text: the kernel
// hands out texts of many records (/proc/vmstat, /proc/diskstats) a page at
// a time, so a short read is no end.
bool read_whole(int fd, kvr_text_buf *buf, bool from_start) {
  buf->len = 0;
  if (buf->capacity < kInitialBuf) buf->reserve(kInitialBuf);
  for (;;) {
    if (buf->len == buf->capacity) {
      if (buf->capacity >= buf->limit) {
        errno = EFBIG;
        return false;
      }
      buf->reserve(buf->capacity * 2);
    }
    ssize_t n = read_some(fd, buf->data.get() + buf->len, buf->capacity - buf->len,
                          from_start ? static_cast<off_t>(buf->len) : -1);
    if (n < 0) return false;
    if (n == 0) return true;
    buf->len += static_cast<size_t>(n);
  }
}

// Whether reads of the file open on fd are answered by the kernel anew
// (procfs, sysfs), rather than from stored bytes that a rename could
// replace behind a kept descriptor.
bool generated_by_kernel(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

// The kept descriptors: a few per process, enough for the fixed system
// files and the counters of a few interfaces; beyond that the oldest entry
// makes room.
constexpr size_t kKeptFiles = 32;
constexpr size_t kKeptPath = 96;

struct kept_file {
  char path[kKeptPath];
  int fd = -1;
  uint64_t root_epoch = 0;
  pid_t owner = 0;
};

kept_file kept[kKeptFiles];
size_t next_slot = 0;

// The entry of path, opened by this process under the current root; or the
// slot it should take, emptied, with fd -1.
kept_file *find_kept(const char *path) {
  pid_t self = kvr_self_pid();
  uint64_t epoch = kvr_platform_root_epoch();
  kept_file *hit = nullptr;
  for (kept_file &k : kept) {
    if (k.fd < 0) continue;
    if (k.owner != self || k.root_epoch != epoch) {
      ::close(k.fd);  // inherited or of another root: this process's copy
      k.fd = -1;
    } else if (strcmp(k.path, path) == 0) {
      hit = &k;
    }
  }
  if (hit != nullptr) return hit;
  for (kept_file &k : kept)
    if (k.fd < 0) return &k;
  kept_file *victim = &kept[next_slot];
  next_slot = (next_slot + 1) % kKeptFiles;
  ::close(victim->fd);
  victim->fd = -1;
  return victim;
}

pid_t self_pid = 0;

void forget_pid() { self_pid = 0; }

}  // namespace

pid_t kvr_self_pid() {
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
  if (self_pid == 0 || !registered) self_pid = getpid();
  return self_pid;
}

int kvr_open_cloexec(const char *path, int flags) {
  return kvr_no_eintr([&] { return ::open(path, flags | O_CLOEXEC); });
}

void kvr_text_buf::reserve(size_t size) {
  if (size <= capacity) return;
  std::unique_ptr<char[]> bigger(new char[size]);
  if (len > 0) memcpy(bigger.get(), data.get(), len);
  data = std::move(bigger);
  capacity = size;
}

bool kvr_text_read(const char *path, kvr_text_buf *buf) {
  buf->len = 0;
  kvr_fd_owner fd(kvr_platform_open(path));
  return fd.get() >= 0 && read_whole(fd.get(), buf, false);
}

ssize_t kvr_text_read(const char *path, char *buf, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  kvr_fd_owner fd(kvr_platform_open(path));
  if (fd.get() < 0) return -1;
  size_t got = 0;
  while (got < size - 1) {
    ssize_t n = read_some(fd.get(), buf + got, size - 1 - got, -1);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

bool kvr_text_read_kept(const char *path, kvr_text_buf *buf) {
  if (strlen(path) >= kKeptPath) return kvr_text_read(path, buf);
  kept_file *k = find_kept(path);
  if (k->fd >= 0) {
    if (read_whole(k->fd, buf, true)) return true;
    // Gone or replaced (an interface renamed, a device removed): the name
    // may lead to a new file.
    ::close(k->fd);
    k->fd = -1;
  }
  buf->len = 0;
  // A fresh descriptor is read from its position, which also serves files
  // that cannot be read at an offset (a pipe standing in for a source).
  kvr_fd_owner fd(kvr_platform_open(path));
  if (fd.get() < 0 || !read_whole(fd.get(), buf, false)) return false;
  if (generated_by_kernel(fd.get())) {
    memcpy(k->path, path, strlen(path) + 1);
    k->root_epoch = kvr_platform_root_epoch();
    k->owner = kvr_self_pid();
    k->fd = fd.fd;
    fd.fd = -1;
  }
  return true;
}

std::string_view kvr_next_word(std::string_view *text) {
  const char *p = text->data(), *end = p + text->size();
  while (p < end && kvr_is_blank(*p)) p++;
  const char *word = p;
  while (p < end && !kvr_is_blank(*p)) p++;
  *text = std::string_view(p, static_cast<size_t>(end - p));
  return std::string_view(word, static_cast<size_t>(p - word));
}

std::string_view kvr_next_line(std::string_view *text) {
  size_t nl = text->find('\n');
  std::string_view line = text->substr(0, nl);
  text->remove_prefix(nl == std::string_view::npos ? text->size() : nl + 1);
  return line;
}

std::string_view kvr_trim(std::string_view text) {
  while (!text.empty() && kvr_is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && kvr_is_blank(text.back())) text.remove_suffix(1);
  return text;
}
