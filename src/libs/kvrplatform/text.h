// The text layer of the platform library: descriptor ownership, system calls
// retried on EINTR, whole-file reads into reusable buffers, and the word,
// line and number scanners that the /proc and /sys parsers share. The only
// state is the table of kept kernel-file descriptors, private to each
// process (a child reopens what it inherited).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

// Owns a descriptor (-1 for none) and closes it when it leaves scope.
struct kvr_fd_owner {
  int fd;
  explicit kvr_fd_owner(int d) : fd(d) {}
  kvr_fd_owner(const kvr_fd_owner &) = delete;
  kvr_fd_owner &operator=(const kvr_fd_owner &) = delete;
  ~kvr_fd_owner() { reset(); }
  int get() const { return fd; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd, -1); }
  // Closes the descriptor now and owns `d` instead.
  void reset(int d = -1) {
    if (fd != -1) ::close(fd);
    fd = d;
  }
};

// Calls `call` again while it fails with EINTR and may_retry() says yes; for
// calls whose caller does not rely on the interruption (the alarm time-outs
// do). Returns what the last call returned, errno as it left it.
template <typename Call, typename MayRetry>
auto kvr_no_eintr(Call call, MayRetry may_retry) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR && may_retry());
  return r;
}

template <typename Call>
auto kvr_no_eintr(Call call) {
  return kvr_no_eintr(call, [] { return true; });
}

// The calling process's id without a system call: learnt once per process
// and forgotten in the child of every fork, so that what a process keeps
// (descriptors, sockets) can be told from what it inherited.
pid_t kvr_self_pid();

// Opens `path` as given (not under the platform root) with `flags` and
// close-on-exec; the descriptor, or -1 with errno set.
int kvr_open_cloexec(const char *path, int flags);

// A file's text, read into a buffer that is reused (and only grows) so that
// repeated reads do not allocate; its bytes are not cleared first, as the
// read overwrites those it uses. A file longer than `limit` fails the read.
struct kvr_text_buf {
  explicit kvr_text_buf(size_t max = SIZE_MAX) : limit(max) {}
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t len = 0;
  size_t limit;
  std::string_view text() const { return {data.get(), len}; }
  // Makes room for at least `size` bytes, keeping the first `len`.
  void reserve(size_t size);
};

// Reads root + path whole into buf; false with errno set when it cannot be
// opened or read.
bool kvr_text_read(const char *path, kvr_text_buf *buf);
// Reads at most size - 1 bytes of root + path into buf and terminates them;
// the number of bytes stored, or -1 with errno set.
ssize_t kvr_text_read(const char *path, char *buf, size_t size);
// As kvr_text_read, for a file of fixed name that the kernel regenerates on
// every read from its start (/proc/stat, /sys/class/net/lo/statistics/...):
// the descriptor stays open in a small table of this process and each call
// costs one read from offset 0 instead of open, read and close. A failed
// read reopens the file once; files outside /proc and /sys (fixture trees)
// are read anew each time. Never for per-process files or arbitrary paths.
bool kvr_text_read_kept(const char *path, kvr_text_buf *buf);

// Splits the next word (separated by blanks, tabs or line ends) off `text`;
// empty at the end.
std::string_view kvr_next_word(std::string_view *text);
// Splits the next line off `text`, without its line end.
std::string_view kvr_next_line(std::string_view *text);
// `text` without leading and trailing blanks, tabs and line ends.
std::string_view kvr_trim(std::string_view text);

// Parses all of `word` as a number in `base`; false when it is empty, holds
// anything else or does not fit T (so a sign fails an unsigned T).
template <typename T>
bool kvr_parse_number(std::string_view word, T *value, int base = 10) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return ec == std::errc() && end == word.data() + word.size();
}

// What separates the words of the kernel's texts.
constexpr bool kvr_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits the next word off `text` and parses it as an unsigned decimal
// number in the same pass over its characters, as kvr_parse_number of
// kvr_next_word would: 1 with *value set, 0 when no word is left, -1 when
// the word holds anything but digits or does not fit 64 bits. The counter
// files are mostly such words, and a request parses them all.
inline int kvr_next_number(std::string_view *text, uint64_t *value) {
  const char *p = text->data(), *end = p + text->size();
  while (p < end && kvr_is_blank(*p)) p++;
  const char *word = p;
  uint64_t v = 0;
  for (unsigned digit; p < end && (digit = static_cast<unsigned>(*p - '0')) < 10; p++) v = v * 10 + digit;
  bool ok = p > word && (p == end || kvr_is_blank(*p));
  while (p < end && !kvr_is_blank(*p)) p++;
  std::string_view number(word, static_cast<size_t>(p - word));
  *text = std::string_view(p, static_cast<size_t>(end - p));
  if (number.empty()) return 0;
  // Twenty digits or more may not fit: the checked parse decides.
  constexpr size_t kDigitsThatFit = 19;
  if (ok && number.size() > kDigitsThatFit) ok = kvr_parse_number(number, &v);
  if (!ok) return -1;
  *value = v;
  return 1;
}
template <typename T>
bool kvr_parse_hex(std::string_view word, T *value) {
  return kvr_parse_number(word, value, 16);
}
