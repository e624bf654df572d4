// String helpers (see str.h).
#include "kvrcommon/str.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"

// Edits, searches and converts C strings, mostly in the caller's own buffers. The growing-string
// pair works on a buffer, capacity and offset that the caller carries from call to call. String
// arrays store no count, only a closing null, so init must precede add, and free ends the array.
size_t kvr_strlcpy(char *dst, const char *src, size_t siz) {
  size_t len = strlen(src);
  if (siz != 0) {
    size_t n = len < siz - 1 ? len : siz - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t kvr_strlcat(char *dst, const char *src, size_t siz) {
  const char *end = static_cast<const char *>(memchr(dst, '\0', siz));
  size_t src_len = strlen(src);
  // No terminator within siz: dst stays untouched, and the result is still at least siz, which
  // signals truncation.
  if (end == nullptr) return siz + src_len;
  size_t dst_len = static_cast<size_t>(end - dst);
  // Keeps a byte for the terminator: with siz 8 and "abcde" in dst, room is 2, so "xyz" gives
  // "abcdexy" and returns 8.
  size_t room = siz - dst_len - 1;
  size_t n = src_len < room ? src_len : room;
  memcpy(dst + dst_len, src, n);
  dst[dst_len + n] = '\0';
  return dst_len + src_len;
}

int kvr_rtrim(char *str, const char *charlist) {
  if (str == nullptr || *str == '\0') return 0;
  int count = 0;
  for (char *p = str + strlen(str) - 1; p >= str && strchr(charlist, *p) != nullptr && *p != '\0'; p--) {
    *p = '\0';
    count++;
    // Stops before p would move in front of the string.
    if (p == str) break;
  }
  return count;
}

void kvr_ltrim(char *str, const char *charlist) {
  if (str == nullptr || *str == '\0') return;
  char *p = str;
  while (*p != '\0' && strchr(charlist, *p) != nullptr) p++;
  if (p == str) return;
  memmove(str, p, strlen(p) + 1);
}

char *kvr_strcasestr(const char *haystack, const char *needle) {
  if (needle == nullptr || *needle == '\0') return const_cast<char *>(haystack);
  if (haystack == nullptr || *haystack == '\0') return nullptr;
  size_t hlen = strlen(haystack), nlen = strlen(needle);
  // Keeps the unsigned hlen - nlen below from wrapping around.
  if (nlen > hlen) return nullptr;
  for (size_t i = 0; i <= hlen - nlen; i++) {
    size_t j = 0;
    while (j < nlen && tolower(static_cast<unsigned char>(haystack[i + j])) ==
                           tolower(static_cast<unsigned char>(needle[j])))
      j++;
    if (j == nlen) return const_cast<char *>(haystack + i);
  }
  return nullptr;
}

void kvr_strupper(char *str) {
  for (; *str != '\0'; str++) *str = static_cast<char>(toupper(static_cast<unsigned char>(*str)));
}

bool kvr_has_control_char(const char *str) {
  for (const char *c = str; *c != '\0'; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return true;
  return false;
}

char kvr_num2hex(unsigned char c) {
  return c <= 9 ? static_cast<char>('0' + c) : static_cast<char>('a' + (c - 10));
}

unsigned char kvr_hex2num(char c) {
  // Expects 0-9 or lowercase a-f, unchecked: 'c' gives 12.
  return c > '`' ? static_cast<unsigned char>(c - 'a' + 10) : static_cast<unsigned char>(c - '0');
}

void kvr_strncpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n) {
  // Equality also grows, leaving room for the terminator: capacity 16, offset 10 and n 6 double to
  // 32. The capacity must start above zero, or doubling never ends.
  if (*offset + n >= *alloc_len) {
    while (*offset + n >= *alloc_len) *alloc_len *= 2;
    *str = static_cast<char *>(kvr_realloc(*str, *alloc_len));
  }
  // Stops early at a zero byte, so offset may advance by less than n.
  for (size_t i = 0; i < n && src[i] != '\0'; i++) (*str)[(*offset)++] = src[i];
  (*str)[*offset] = '\0';
}

void kvr_strcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src) {
  kvr_strncpy_alloc(str, alloc_len, offset, src, strlen(src));
}

void kvr_strarr_init(char ***arr) {
  *arr = static_cast<char **>(kvr_malloc(*arr, sizeof(char *)));
  **arr = nullptr;
}

void kvr_strarr_add(char ***arr, const char *entry) {
  assert(entry != nullptr);
  size_t count = 0;
  while ((*arr)[count] != nullptr) count++;
  *arr = static_cast<char **>(kvr_realloc(*arr, sizeof(char *) * (count + 2)));
  (*arr)[count] = kvr_strdup(nullptr, entry);
  (*arr)[count + 1] = nullptr;
}

void kvr_strarr_free(char **arr) {
  for (char **p = arr; *p != nullptr; p++) free(*p);
  free(arr);
}

const char *kvr_strerror(int errnum) {
  // The next call overwrites this text, so use or copy it first.
  static char buffer[1024];
  kvr_snprintf(buffer, sizeof(buffer), "[%d] %s", errnum, strerror(errnum));
  return buffer;
}

// Reads errno now, so call it before anything else can change errno.
const char *strerror_from_system(unsigned long /*error*/) { return kvr_strerror(errno); }
