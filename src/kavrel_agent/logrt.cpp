// The rotated-log reader of the active log checks. A call lists the
// directory, orders the matching files by modification time and reads one
// line; the position between calls belongs to the caller (the check's
// lastlogsize and mtime, and the in-memory identity of the file last read).
// The process keeps only the last listing, used while its directory stays
// unchanged. Each active-check process calls it for its own checks; nothing
// is shared between processes and no descriptor is kept between calls.
#include "kavrel_agent/logrt.h"

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kvrcommon/codes.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/read.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t MAX_LINE_SIZE = 65536;
constexpr int LOGFILES_STEP = 64;

// One file of the set, as seen when the directory was listed.
struct st_logfile {
  std::string filename;
  int mtime;
  // Orders the files modified within one second: several rotations in one
  // second leave files whose whole-second times are equal.
  long mtime_ns;
  dev_t dev;
  ino_t ino;
};

// The candidate list, oldest first; among files of the same time the one
// with the greater name comes first.
struct logfiles_t {
  std::vector<st_logfile> files;
  int logfiles_alloc = 0;
};

// Splits `str` after the character at `del`: part1 ends with it, part2 is the
// rest, which must not be empty.
int split_string(const char *str, const char *del, std::string &part1, std::string &part2) {
  kavrel_log(LVL_DEBUG, "In %s() str:'%s' del:'%s'", "split_string", str, del);
  size_t len = strlen(str);
  if (len == 0 || del < str || del >= str + len - 1) {
    kavrel_log(LVL_DEBUG, "%s() cannot proceed: delimiter is out of range", "split_string");
    return FAIL;
  }
  part1.assign(str, static_cast<size_t>(del - str) + 1);
  part2.assign(del + 1);
  kavrel_log(LVL_DEBUG, "End of %s():%s part1:'%s' part2:'%s'", "split_string", kvr_result_string(SUCCEED),
             part1.c_str(), part2.c_str());
  return SUCCEED;
}

int check_directory(const std::string &directory, struct stat *buf) {
  // Without its final slash, so that a regular file named as the directory
  // is told apart from a missing one.
  std::string path = directory.size() > 1 ? directory.substr(0, directory.size() - 1) : directory;
  if (stat(path.c_str(), buf) != 0) {
    kavrel_log(LVL_WARN, "cannot find directory '%s' on the file system", directory.c_str());
    return FAIL;
  }
  if (!S_ISDIR(buf->st_mode)) {
    kavrel_log(LVL_WARN, "cannot proceed: directory '%s' is a file", directory.c_str());
    return FAIL;
  }
  return SUCCEED;
}

int split_filename_parts(const char *filename, std::string &directory, std::string &format, struct stat *dir_st) {
  if (filename == nullptr || *filename == '\0') {
    kavrel_log(LVL_DEBUG, "cannot split empty path");
    return FAIL;
  }
  const char *slash = strrchr(filename, '/');
  if (slash == nullptr) {
    kavrel_log(LVL_DEBUG, "filename '%s' does not contain any path separator '%c'", filename, '/');
    return FAIL;
  }
  if (split_string(filename, slash, directory, format) != SUCCEED) {
    kavrel_log(LVL_DEBUG, "cannot split filename '%s' by '%c'", filename, '/');
    return FAIL;
  }
  if (check_directory(directory, dir_st) != SUCCEED) {
    directory.clear();
    format.clear();
    return FAIL;
  }
  return SUCCEED;
}

// Stores in `directory` the file parameter up to and including its last
// slash, in `format` the rest and in *dir_st the directory's status; FAIL
// unless both parts are present and the directory exists.
int split_filename(const char *filename, std::string &directory, std::string &format, struct stat *dir_st) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s'", "split_filename", filename != nullptr ? filename : "NULL");
  int ret = split_filename_parts(filename, directory, format, dir_st);
  kavrel_log(LVL_DEBUG, "End of %s():%s directory:'%s' format:'%s'", "split_filename", kvr_result_string(ret),
             directory.c_str(), format.c_str());
  return ret;
}

// True when file `a` belongs before file `b` in the candidate list.
bool listed_before(const st_logfile &a, const st_logfile &b) {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
  return a.filename > b.filename;
}

void add_logfile(logfiles_t &list, const char *filename, const struct stat &st) {
  st_logfile file{filename, static_cast<int>(st.st_mtime), st.st_mtim.tv_nsec, st.st_dev, st.st_ino};
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' mtime:%d", "add_logfile", filename, file.mtime);
  if (static_cast<int>(list.files.size()) == list.logfiles_alloc) {
    list.logfiles_alloc += LOGFILES_STEP;
    list.files.reserve(static_cast<size_t>(list.logfiles_alloc));
    kavrel_log(LVL_DEBUG, "%s() logfiles:%p logfiles_alloc:%d", "add_logfile",
               static_cast<void *>(list.files.data()), list.logfiles_alloc);
  }
  auto at = std::upper_bound(list.files.begin(), list.files.end(), file, listed_before);
  if (at != list.files.begin() && (at - 1)->mtime == file.mtime && (at - 1)->filename == file.filename) {
    kavrel_log(LVL_DEBUG, "%s() file '%s' already added", "add_logfile", filename);
    return;
  }
  list.files.insert(at, std::move(file));
  kavrel_log(LVL_DEBUG, "End of %s()", "add_logfile");
}

void free_logfiles(logfiles_t &list) {
  kavrel_log(LVL_DEBUG, "In %s() logfiles_num:%d", "free_logfiles", static_cast<int>(list.files.size()));
  list.files.clear();
  list.files.shrink_to_fit();
  list.logfiles_alloc = 0;
  kavrel_log(LVL_DEBUG, "End of %s()", "free_logfiles");
}

// The file-name pattern of the last listing, compiled once and kept while
// the next call names the same pattern: a check reads one line per call, and
// compiling costs more than the rest of a listing. The same search as
// kvr_regexp_match; a pattern that does not compile matches nothing.
class name_pattern {
 public:
  name_pattern() = default;
  name_pattern(const name_pattern &) = delete;
  name_pattern &operator=(const name_pattern &) = delete;
  ~name_pattern() { release(); }
  void use(const std::string &pattern) {
    if (compiled_ && pattern == text_) return;
    release();
    text_ = pattern;
    ok_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB) == 0;
    compiled_ = true;
  }
  bool matches(const char *name) const { return ok_ && regexec(&re_, name, 0, nullptr, 0) == 0; }

 private:
  void release() {
    if (ok_) regfree(&re_);
    ok_ = compiled_ = false;
  }
  std::string text_;
  regex_t re_{};
  bool ok_ = false;
  bool compiled_ = false;
};

void list_logfiles(DIR *dir, const std::string &directory, const std::string &format, logfiles_t &list) {
  kavrel_log(LVL_DEBUG, "we are in the *nix directory reading cycle");
  static name_pattern pattern;
  pattern.use(format);
  std::string path;
  while (const struct dirent *entry = readdir(dir)) {
    path.assign(directory).append(entry->d_name);
    struct stat st;
    // Relative to the open directory: no walk of the whole path per entry;
    // and what the directory already says is a directory needs no look.
    if (entry->d_type == DT_DIR || fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
      kavrel_log(LVL_DEBUG, "cannot process read entry '%s'", path.c_str());
      continue;
    }
    if (pattern.matches(entry->d_name)) {
      kavrel_log(LVL_DEBUG, "adding file '%s' to logfiles", path.c_str());
      add_logfile(list, entry->d_name, st);
    } else {
      kavrel_log(LVL_DEBUG, "'%s' does not match '%s'", path.c_str(), format.c_str());
    }
  }
}

// The file the saved mtime selects: the first file not older than it (the
// last of the files of that time when `last_of_time`), or the newest file
// when all are older. skip_old_data starts at the newest file.
size_t choose_by_mtime(const logfiles_t &list, int saved_mtime, unsigned char skip_old_data, bool last_of_time) {
  const auto &files = list.files;
  size_t i = skip_old_data == 1 ? files.size() - 1 : 0;
  while (i < files.size() && files[i].mtime < saved_mtime) i++;
  while (last_of_time && i + 1 < files.size() && files[i + 1].mtime == files[i].mtime) i++;
  return std::min(i, files.size() - 1);
}

bool same_inode(const st_logfile &file, const log_identity_t &identity) {
  return file.dev == identity.dev && file.ino == identity.ino;
}

// A file of the set opened to be read: the descriptor (-1 for none) and its
// status.
struct opened_file {
  int fd = -1;
  struct stat st{};
};

// When a file of the set holds, just before `position`, the bytes the
// identity remembers, returns it open (the caller closes it); else nothing.
opened_file holds_position(const std::string &path, uint64_t position, const log_identity_t &identity) {
  kvr_fd_owner file{kvr_open_rdonly(path.c_str())};
  struct stat st;
  if (file.fd == -1 || fstat(file.fd, &st) != 0) return {};
  if (position > static_cast<uint64_t>(st.st_size) || identity.tail_len > position ||
      identity.tail_len > sizeof(identity.tail))
    return {};
  unsigned char bytes[sizeof(identity.tail)];
  ssize_t n = pread(file.fd, bytes, identity.tail_len, static_cast<off_t>(position - identity.tail_len));
  if (n != static_cast<ssize_t>(identity.tail_len) || memcmp(bytes, identity.tail, identity.tail_len) != 0) return {};
  opened_file found{file.fd, st};
  file.fd = -1;
  return found;
}

// Where a call starts reading; `file` is that file when it is already open.
struct start_point {
  size_t index;
  uint64_t position;
  opened_file file;
};

// Finds the file the identity describes: the same inode still holding the
// bytes before the position (renamed or not), else another file that holds
// them (the copy left by a copy-and-truncate). Nothing when the file is gone,
// or was truncated and no copy holds its bytes.
std::optional<start_point> find_by_identity(const logfiles_t &list, const std::string &directory,
                                            uint64_t position, int saved_mtime, const log_identity_t &identity) {
  const auto &files = list.files;
  // The inode alone is not enough: a file removed by the rotation frees its
  // inode number for the next file created.
  for (size_t i = 0; i < files.size(); i++) {
    if (!same_inode(files[i], identity)) continue;
    opened_file file = holds_position(directory + files[i].filename, position, identity);
    if (file.fd != -1) return start_point{i, position, file};
  }
  // A copy is made after the last read, so files not older than the saved
  // mtime are tried first, oldest first; older ones only when the clock went
  // back.
  for (bool newer : {true, false}) {
    for (size_t i = 0; identity.tail_len > 0 && i < files.size(); i++) {
      if (same_inode(files[i], identity) || (files[i].mtime >= saved_mtime) != newer) continue;
      opened_file file = holds_position(directory + files[i].filename, position, identity);
      if (file.fd != -1) {
        kavrel_log(LVL_DEBUG, "continuing in the copy '%s%s' at %" PRIu64, directory.c_str(),
                   files[i].filename.c_str(), position);
        return start_point{i, position, file};
      }
    }
  }
  return std::nullopt;
}

// Remembers the open file and the bytes before `position` in it; `line`
// holds the last `len` of them when they were just read.
void remember(log_identity_t *identity, int fd, const struct stat &st, uint64_t position, const char *line,
              size_t len) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(identity->tail), position));
  identity->known = 1;
  identity->dev = st.st_dev;
  identity->ino = st.st_ino;
  identity->tail_len = want;
  if (want == 0) return;
  if (len >= want) {
    memcpy(identity->tail, line + len - want, want);
  } else if (pread(fd, identity->tail, want, static_cast<off_t>(position - want)) != static_cast<ssize_t>(want)) {
    identity->tail_len = 0;
  }
}

// What reading one file of the set came to.
enum class file_read { line, end, gone, fail };

void close_file(kvr_fd_owner &file, const std::string &path) {
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) kavrel_log(LVL_WARN, "cannot close file '%s': %s", path.c_str(), kvr_strerror(errno));
}

// Opens one file of the set; -1 when it cannot be read, with *gone set when
// it vanished after the directory was listed.
int open_logfile(const std::string &path, struct stat *st, bool *gone) {
  int fd = kvr_open_rdonly(path.c_str());
  int open_errno = errno;
  if (fd == -1 && open_errno == ENOENT) {
    kavrel_log(LVL_DEBUG, "'%s' was removed before it could be read", path.c_str());
    *gone = true;
    return -1;
  }
  if (fd == -1 ? stat(path.c_str(), st) != 0 : fstat(fd, st) != 0) {
    kavrel_log(LVL_WARN, "cannot stat '%s': %s", path.c_str(), kvr_strerror(errno));
    if (fd != -1) ::close(fd);
    return -1;
  }
  if (fd == -1) kavrel_log(LVL_WARN, "cannot open '%s': %s", path.c_str(), kvr_strerror(open_errno));
  return fd;
}

struct read_state {
  uint64_t *lastlogsize;
  int *mtime;
  char **value;
  const char *encoding;
  unsigned char skip_old_data;
  log_identity_t *identity;
};

// Reads the next line of one file from *lastlogsize; `opened` is the file
// when the caller has already opened it (this function closes it). At its
// end the identity (if any) is set to that end when `remember_end` is set.
file_read read_logfile(const std::string &path, const read_state &rs, bool remember_end, opened_file opened) {
  struct stat st = opened.st;
  bool gone = false;
  kvr_fd_owner file{opened.fd != -1 ? opened.fd : open_logfile(path, &st, &gone)};
  if (file.fd == -1) return gone ? file_read::gone : file_read::fail;

  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (rs.skip_old_data == 1) {
    *rs.lastlogsize = size;
    kavrel_log(LVL_DEBUG, "skipping existing filename:'%s' lastlogsize:%" PRIu64, path.c_str(), size);
  }
  *rs.mtime = static_cast<int>(st.st_mtime);
  // A file smaller than the position was truncated or replaced.
  if (size < *rs.lastlogsize) *rs.lastlogsize = 0;

  char buffer[MAX_LINE_SIZE];
  ssize_t nbytes = kvr_read_at(file.fd, static_cast<off_t>(*rs.lastlogsize), buffer, sizeof(buffer), rs.encoding);
  if (nbytes == -1) {
    if (errno == ESPIPE || errno == EINVAL)
      kavrel_log(LVL_WARN, "cannot set position to %" PRIu64 " for file '%s': %s", *rs.lastlogsize, path.c_str(),
                 kvr_strerror(errno));
    else
      kavrel_log(LVL_WARN, "cannot read from '%s': %s", path.c_str(), kvr_strerror(errno));
    close_file(file, path);
    return file_read::fail;
  }
  file_read result = file_read::end;
  if (nbytes > 0) {
    *rs.lastlogsize += static_cast<uint64_t>(nbytes);
    if (rs.identity != nullptr)
      remember(rs.identity, file.fd, st, *rs.lastlogsize, buffer, static_cast<size_t>(nbytes));
    *rs.value = convert_to_utf8(buffer, static_cast<size_t>(nbytes), rs.encoding);
    kvr_rtrim(*rs.value, "\r\n ");
    result = file_read::line;
  } else if (remember_end && rs.identity != nullptr) {
    remember(rs.identity, file.fd, st, *rs.lastlogsize, nullptr, 0);
  }
  close_file(file, path);
  return result;
}

// Reads from the starting file on, moving to each newer file at its end.
// With an identity, the position stays at the end of the starting file until
// a newer file has a line: a newer file that is still empty may be truncated
// by a copy-and-truncate before it is read, and only the bytes before a
// position can find its copy.
int read_logfiles(const logfiles_t &list, const std::string &directory, const read_state &rs) {
  const log_identity_t *identity = rs.identity;
  bool follow = identity != nullptr && identity->known != 0 && rs.skip_old_data != 1;
  std::optional<start_point> start;
  if (follow) start = find_by_identity(list, directory, *rs.lastlogsize, *rs.mtime, *identity);
  if (!start && follow) {
    // What the file last read held after the position is gone (the file or
    // its copy compressed or removed by the rotation): every file not older
    // than it was written after it, so each is read from its start.
    kavrel_log(LVL_DEBUG, "the file last read is no longer in the set");
    start = start_point{choose_by_mtime(list, *rs.mtime, rs.skip_old_data, false), 0, {}};
  } else if (!start) {
    // A check that has never read (mtime 0) starts at the oldest file even
    // when several files share its second: there is no position to honour.
    start = start_point{choose_by_mtime(list, *rs.mtime, rs.skip_old_data, *rs.mtime != 0), *rs.lastlogsize, {}};
  }
  *rs.lastlogsize = start->position;

  // A failed call leaves the identity as it was, like the position that the
  // caller does not store after a failure.
  const log_identity_t before = identity != nullptr ? *identity : log_identity_t{};
  std::optional<std::pair<uint64_t, int>> stay;
  for (size_t i = start->index; i < list.files.size(); i++) {
    std::string path = directory + list.files[i].filename;
    file_read r = read_logfile(path, rs, !stay.has_value(), i == start->index ? start->file : opened_file{});
    if (r == file_read::fail) {
      if (rs.identity != nullptr) *rs.identity = before;
      return FAIL;
    }
    if (r == file_read::line) return SUCCEED;
    if (r == file_read::end && !stay && identity != nullptr) stay.emplace(*rs.lastlogsize, *rs.mtime);
    if (i + 1 < list.files.size()) *rs.lastlogsize = 0;
  }
  if (stay) {
    *rs.lastlogsize = stay->first;
    *rs.mtime = stay->second;
  }
  return SUCCEED;
}

// A set whose directory has not changed since the last listing, and whose
// newest file is the one being read, is read on without a new listing: no
// file was added, removed or renamed, so that file is still the last one. A
// check reads one line per call, and the listing is most of a call's cost.
struct unchanged_set {
  std::string filename;
  const log_identity_t *identity;
  dev_t dev;
  ino_t ino;
  struct timespec mtime;
  std::string newest;
};
std::optional<unchanged_set> last_set;

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Keeps the listing for the next call when it ended in the newest file and
// the directory had settled: its last change at least two seconds before
// this call began, so that a change within the same tick of a coarse clock
// cannot leave its time as it was.
void keep_listing(const char *filename, const struct stat &dir_st, const struct timespec &started,
                  const logfiles_t &list, const log_identity_t *identity) {
  last_set.reset();
  if (identity == nullptr || identity->known == 0 || list.files.empty()) return;
  if (!same_inode(list.files.back(), *identity) || dir_st.st_mtim.tv_sec + 2 > started.tv_sec) return;
  last_set = unchanged_set{filename, identity, dir_st.st_dev, dir_st.st_ino, dir_st.st_mtim,
                           list.files.back().filename};
}

// Reads on in the newest file when the set is unchanged; nothing when the
// call needs a listing.
std::optional<int> read_unchanged_set(const char *filename, const std::string &directory,
                                      const struct stat &dir_st, const read_state &rs) {
  const log_identity_t *identity = rs.identity;
  if (!last_set || identity == nullptr || identity->known == 0 || rs.skip_old_data == 1 ||
      last_set->identity != identity || last_set->filename != filename || last_set->dev != dir_st.st_dev ||
      last_set->ino != dir_st.st_ino || !same_time(last_set->mtime, dir_st.st_mtim))
    return std::nullopt;
  std::string path = directory + last_set->newest;
  opened_file file = holds_position(path, *rs.lastlogsize, *identity);
  if (file.fd != -1 && (file.st.st_dev != identity->dev || file.st.st_ino != identity->ino)) {
    ::close(file.fd);
    file.fd = -1;
  }
  if (file.fd == -1) {
    last_set.reset();
    return std::nullopt;
  }
  if (read_logfile(path, rs, true, file) == file_read::fail) {
    last_set.reset();
    return FAIL;
  }
  return SUCCEED;
}

}  // namespace

int process_logrt(const char *filename, uint64_t *lastlogsize, int *mtime, char **value, const char *encoding,
                  unsigned char skip_old_data, log_identity_t *identity) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64 " mtime:%d", "process_logrt", filename,
             *lastlogsize, *mtime);
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  std::string directory, format;
  struct stat dir_st;
  if (split_filename(filename, directory, format, &dir_st) != SUCCEED) {
    kavrel_log(LVL_WARN, "filename '%s' does not contain a valid directory and/or format", filename);
    return FAIL;
  }
  read_state rs{lastlogsize, mtime, value, encoding, skip_old_data, identity};
  if (std::optional<int> ret = read_unchanged_set(filename, directory, dir_st, rs)) {
    kavrel_log(LVL_DEBUG, "End of %s():%s", "process_logrt", kvr_result_string(*ret));
    return *ret;
  }
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) {
    kavrel_log(LVL_WARN, "cannot open directory '%s' for reading: %s", directory.c_str(), kvr_strerror(errno));
    return FAIL;
  }

  int ret = FAIL;
  logfiles_t list;
  list_logfiles(dir, directory, format, list);
  if (list.files.empty())
    kavrel_log(LVL_WARN, "there are no files matching '%s' in '%s'", format.c_str(), directory.c_str());
  else
    ret = read_logfiles(list, directory, rs);
  if (ret == SUCCEED)
    keep_listing(filename, dir_st, started, list, identity);
  else
    last_set.reset();
  free_logfiles(list);

  if (closedir(dir) != 0)
    kavrel_log(LVL_WARN, "camnot close directory '%s': %s", directory.c_str(), kvr_strerror(errno));
  kavrel_log(LVL_DEBUG, "End of %s():%s", "process_logrt", kvr_result_string(ret));
  return ret;
}
