// Mount table reader over /proc/self/mounts: one line per mount, fields
// separated by blanks, blanks inside a field written as octal escapes.
#include "kvrplatform/mnttab.h"

#include <cerrno>
#include <cstring>

#include "kvrplatform/root.h"
#include "kvrplatform/text.h"

namespace {

constexpr bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Decodes "\ooo" escapes of `field` in place.
void decode_escapes(char *field) {
  char *out = field;
  for (const char *in = field; *in != '\0';) {
    if (in[0] == '\\' && is_octal(in[1]) && is_octal(in[2]) && is_octal(in[3])) {
      *out++ = static_cast<char>(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Cuts the next blank-separated field off *rest, terminates and decodes it
// in place (the line is the caller's); null when none is left.
char *next_field(char *line, std::string_view *rest) {
  std::string_view word = kvr_next_word(rest);
  if (word.empty()) return nullptr;
  char *field = line + (word.data() - line);
  if (!rest->empty()) rest->remove_prefix(1);  // the separator becomes the end
  field[word.size()] = '\0';
  decode_escapes(field);
  return field;
}

}  // namespace

bool kvr_parse_mntent(char *line, struct mnttab *mp) {
  std::string_view rest(line);
  char *fields[4];
  for (char *&f : fields) {
    if ((f = next_field(line, &rest)) == nullptr) return false;
  }
  mp->mnt_special = fields[0];
  mp->mnt_mountp = fields[1];
  mp->mnt_fstype = fields[2];
  mp->mnt_mntopts = fields[3];
  return true;
}

FILE *kvr_mnttab_open() {
  char path[4096];
  if (!kvr_platform_path(path, sizeof(path), MNTTAB)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return fopen(path, "re");
}

int getmntent(FILE *fp, struct mnttab *mp) {
  // One line buffer per process, grown by getline and kept for reuse.
  static char *line = nullptr;
  static size_t capacity = 0;
  for (;;) {
    if (getline(&line, &capacity, fp) < 0) return -1;
    if (kvr_parse_mntent(line, mp)) return 0;
    // A line without all four fields is not an entry; go on with the next.
  }
}
