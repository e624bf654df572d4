// File items (vfs.file.*): size, times, existence, contents, regular
// expression search, MD5 digest and cksum of one local file. They keep no
// state between calls; every reading item stops when the configured Timeout
// has passed since it was entered, also inside a read that blocks (the
// alarm clock interrupts it).
#include "kvrsysinfo/common/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvrcommon/clock.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/read.h"
#include "kvrcommon/regexp.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcommon/timelimit.h"
#include "kvrcrypto/cksum.h"
#include "kvrcrypto/md5.h"
#include "kvrsysinfo/params.h"

namespace {

constexpr size_t MAX_LINE_SIZE = 65536;
constexpr size_t MAX_CONTENTS_SIZE = 65536;
constexpr size_t BLOCK_SIZE = 16384;
constexpr size_t ENCODING_LEN = 32;
constexpr size_t TIME_MODE_LEN = 8;
constexpr size_t CONTENTS_INITIAL_ALLOC = 512;

bool timed_out(double start) { return kvr_time() - start > CONFIG_TIMEOUT; }

// Reads the file name (parameter 1) of a key that takes at most max_params.
bool get_file_param(const char *param, int max_params, char *filename) {
  return !too_many_params(param, max_params) && param_text(param, 1, filename, MAX_STRING_LEN) &&
         *filename != '\0';
}

bool get_encoding_param(const char *param, int num, char *encoding) {
  if (!param_text_optional(param, num, encoding, ENCODING_LEN)) return false;
  kvr_strupper(encoding);
  return true;
}

ssize_t read_retry(int fd, unsigned char *buffer, size_t size) {
  return kvr_no_eintr_in_time([&] { return ::read(fd, buffer, size); });
}

// Feeds the file's bytes to `consume` in blocks; SUCCEED with the total
// length in *length, FAIL when the file cannot be read or time runs out.
template <typename Consume>
int read_blocks(const char *filename, double start, uint64_t *length, Consume consume) {
  kvr_fd_owner file{kvr_open_rdonly(filename)};
  if (file.fd == -1 || timed_out(start)) return SYSINFO_FAIL;
  kvr_time_limit limit(start, CONFIG_TIMEOUT);
  unsigned char buffer[BLOCK_SIZE];
  *length = 0;
  ssize_t n;
  while ((n = read_retry(file.fd, buffer, sizeof(buffer))) > 0) {
    if (timed_out(start)) return SYSINFO_FAIL;
    consume(buffer, static_cast<size_t>(n));
    *length += static_cast<uint64_t>(n);
  }
  return n == 0 ? SYSINFO_OK : SYSINFO_FAIL;
}

// Finds the first line of the file that matches the regular expression of
// the key (file,regexp[,encoding]). SYSINFO_OK with *line set to the
// converted line (the caller frees it) or left null at the end of the file.
int find_matching_line(const char *param, char **line) {
  double start = kvr_time();
  char filename[MAX_STRING_LEN], regexp[MAX_STRING_LEN], encoding[ENCODING_LEN];
  if (!get_file_param(param, 3, filename) || !param_text(param, 2, regexp, sizeof(regexp)) ||
      !get_encoding_param(param, 3, encoding))
    return SYSINFO_FAIL;

  kvr_fd_owner file{kvr_open_rdonly(filename)};
  if (file.fd == -1 || timed_out(start)) return SYSINFO_FAIL;
  kvr_time_limit limit(start, CONFIG_TIMEOUT);
  kvr_line_reader lines(file.fd, encoding, MAX_LINE_SIZE);
  char *text;
  ssize_t nbytes;
  while ((nbytes = lines.next(&text)) > 0) {
    if (timed_out(start)) return SYSINFO_FAIL;
    char *utf8 = convert_to_utf8(text, static_cast<size_t>(nbytes), encoding);
    if (kvr_regexp_match(utf8, regexp, nullptr) != nullptr) {
      *line = utf8;
      return SYSINFO_OK;
    }
    kvr_free(utf8);
  }
  return nbytes == 0 ? SYSINFO_OK : SYSINFO_FAIL;
}

// Reads the whole file as converted text; SYSINFO_OK with a heap text in
// *contents, SYSINFO_FAIL (nothing allocated) on errors, time-outs and files
// over the size limit.
int read_contents(const char *filename, const char *encoding, double start, char **contents) {
  struct stat st;
  if (stat(filename, &st) != 0 || timed_out(start) || st.st_size > static_cast<off_t>(MAX_CONTENTS_SIZE))
    return SYSINFO_FAIL;
  kvr_fd_owner file{kvr_open_rdonly(filename)};
  if (file.fd == -1 || timed_out(start)) return SYSINFO_FAIL;
  kvr_time_limit limit(start, CONFIG_TIMEOUT);

  size_t alloc = CONTENTS_INITIAL_ALLOC, offset = 0, total = 0;
  char *text = static_cast<char *>(kvr_malloc(nullptr, alloc));
  *text = '\0';
  char buffer[MAX_LINE_SIZE];
  ssize_t nbytes;
  while ((nbytes = kvr_read(file.fd, buffer, sizeof(buffer), encoding)) > 0) {
    total += static_cast<size_t>(nbytes);
    if (timed_out(start) || total > MAX_CONTENTS_SIZE) break;
    char *utf8 = convert_to_utf8(buffer, static_cast<size_t>(nbytes), encoding);
    kvr_strcpy_alloc(&text, &alloc, &offset, utf8);
    kvr_free(utf8);
  }
  if (nbytes != 0) {
    kvr_free(text);
    return SYSINFO_FAIL;
  }
  *contents = text;
  return SYSINFO_OK;
}

}  // namespace

int VFS_FILE_SIZE(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char filename[MAX_STRING_LEN];
  struct stat st;
  if (!get_file_param(param, 1, filename) || stat(filename, &st) != 0) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(st.st_size));
  return SYSINFO_OK;
}

int VFS_FILE_TIME(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char filename[MAX_STRING_LEN], mode[TIME_MODE_LEN];
  struct stat st;
  if (!get_file_param(param, 2, filename) || !param_text_optional(param, 2, mode, sizeof(mode)) ||
      stat(filename, &st) != 0)
    return SYSINFO_FAIL;
  time_t value;
  if (*mode == '\0' || strcmp(mode, "modify") == 0)
    value = st.st_mtime;
  else if (strcmp(mode, "access") == 0)
    value = st.st_atime;
  else if (strcmp(mode, "change") == 0)
    value = st.st_ctime;
  else
    return SYSINFO_FAIL;
  SET_UI64_RESULT(result, static_cast<uint64_t>(value));
  return SYSINFO_OK;
}

int VFS_FILE_EXISTS(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char filename[MAX_STRING_LEN];
  if (!get_file_param(param, 1, filename)) return SYSINFO_FAIL;
  struct stat st;
  SET_UI64_RESULT(result, stat(filename, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0);
  return SYSINFO_OK;
}

int VFS_FILE_CONTENTS(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  double start = kvr_time();
  char filename[MAX_STRING_LEN], encoding[ENCODING_LEN];
  char *text = nullptr;
  if (!get_file_param(param, 2, filename) || !get_encoding_param(param, 2, encoding) ||
      read_contents(filename, encoding, start, &text) != SYSINFO_OK)
    return SYSINFO_FAIL;
  kvr_rtrim(text, "\r\n");
  if (*text == '\0') text = kvr_strdup(text, "EOF");
  SET_TEXT_RESULT(result, text);
  return SYSINFO_OK;
}

int VFS_FILE_REGEXP(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char *line = nullptr;
  if (find_matching_line(param, &line) != SYSINFO_OK) return SYSINFO_FAIL;
  if (line == nullptr) {
    line = kvr_strdup(nullptr, "EOF");
  } else {
    kvr_rtrim(line, "\r\n ");
  }
  SET_STR_RESULT(result, line);
  return SYSINFO_OK;
}

int VFS_FILE_REGMATCH(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  char *line = nullptr;
  if (find_matching_line(param, &line) != SYSINFO_OK) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, line != nullptr ? 1 : 0);
  kvr_free(line);
  return SYSINFO_OK;
}

int VFS_FILE_MD5SUM(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  double start = kvr_time();
  char filename[MAX_STRING_LEN];
  if (!get_file_param(param, 1, filename)) return SYSINFO_FAIL;
  md5_state_t state;
  md5_init(&state);
  uint64_t length;
  auto consume = [&state](const unsigned char *data, size_t n) { md5_append(&state, data, static_cast<int>(n)); };
  if (read_blocks(filename, start, &length, consume) != SYSINFO_OK) return SYSINFO_FAIL;

  md5_byte_t digest[16];
  md5_finish(&state, digest);
  char hex[2 * sizeof(digest) + 1];
  for (size_t i = 0; i < sizeof(digest); i++) kvr_snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  SET_STR_RESULT(result, kvr_strdup(nullptr, hex));
  return SYSINFO_OK;
}

int VFS_FILE_CKSUM(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  double start = kvr_time();
  char filename[MAX_STRING_LEN];
  if (!get_file_param(param, 1, filename)) return SYSINFO_FAIL;
  uint32_t crc = 0;
  uint64_t length;
  auto consume = [&crc](const unsigned char *data, size_t n) { crc = kvr_cksum_update(crc, data, n); };
  if (read_blocks(filename, start, &length, consume) != SYSINFO_OK) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, kvr_cksum_finish(crc, length));
  return SYSINFO_OK;
}
