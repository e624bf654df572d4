// Reading and tokenising the /proc and /sys texts behind the kernel
// statistics records. Files are read whole, under the platform root, into
// buffers owned by the calling handle; nothing is shared between processes.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "kvrplatform/kstat_source.h"
#include "kvrplatform/root.h"

namespace {

constexpr size_t kInitialBuf = 16384;
// A source larger than this is not a statistics file we understand.
constexpr size_t kMaxBuf = 16u << 20;

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_space(char c) { return is_blank(c) || c == '\n'; }

}  // namespace

void kvr_file_buf::reserve(size_t size) {
  if (size <= capacity) return;
  std::unique_ptr<char[]> bigger(new char[size]);
  if (len > 0) memcpy(bigger.get(), data.get(), len);
  data = std::move(bigger);
  capacity = size;
}

bool kvr_kstat_read_file(const char *path, kvr_file_buf *buf) { return kvr_kstat_read_fd(kvr_platform_open(path), buf); }

bool kvr_kstat_read_fd(int fd_number, kvr_file_buf *buf) {
  buf->len = 0;
  kvr_platform_fd fd(fd_number);
  if (fd.get() < 0) return false;
  if (buf->capacity < kInitialBuf) buf->reserve(kInitialBuf);
  for (;;) {
    if (buf->len == buf->capacity) {
      if (buf->capacity >= kMaxBuf) return false;
      buf->reserve(buf->capacity * 2);
    }
    size_t room = buf->capacity - buf->len;
    ssize_t n = ::read(fd.get(), buf->data.get() + buf->len, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Only the end of the file ends the text: the kernel hands out texts of
    // many records (/proc/vmstat, /proc/diskstats) a page at a time, so a
    // short read is no end.
    if (n == 0) return true;
    buf->len += static_cast<size_t>(n);
  }
}

std::string_view kvr_kstat_next_word(std::string_view *text) {
  size_t start = 0;
  while (start < text->size() && is_blank((*text)[start])) start++;
  size_t end = start;
  while (end < text->size() && !is_blank((*text)[end])) end++;
  std::string_view word = text->substr(start, end - start);
  text->remove_prefix(end);
  return word;
}

std::string_view kvr_kstat_next_line(std::string_view *text) {
  size_t nl = text->find('\n');
  std::string_view line = text->substr(0, nl);
  text->remove_prefix(nl == std::string_view::npos ? text->size() : nl + 1);
  return line;
}

bool kvr_kstat_parse_uint(std::string_view text, uint64_t *value) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

void kvr_kstat_set_named(kstat_named_t *kn, const char *name, unsigned char type, uint64_t value) {
  memset(kn, 0, sizeof(*kn));
  strncpy(kn->name, name, sizeof(kn->name) - 1);
  kn->data_type = type;
  if (type == KSTAT_DATA_UINT32)
    kn->value.ui32 = static_cast<uint32_t>(value);
  else
    kn->value.ui64 = value;
}
