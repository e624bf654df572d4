// The rotated-log reader of the active log checks. A call lists the
// directory, orders the matching files by modification time and reads one
// line; the position between calls belongs to the caller (the check's
// lastlogsize and mtime, and the in-memory identity of the file last read).
// The check's state keeps the file being read open, the last listing (used
// while its directory stays unchanged) and the compiled file-name pattern.
// Each active-check process calls it for its own checks; nothing is shared
// between processes.
#include "kavrel_agent/logrt.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr int LOGFILES_STEP = 64;
constexpr size_t NO_INDEX = static_cast<size_t>(-1);

// The candidate list, oldest first; among files of the same time the one
// with the greater name comes first.
struct logfiles_t {
  std::vector<st_logfile> &files;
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

// Empties the list of a failed call; a listing that worked stays with the
// state for the next pass.
void free_logfiles(log_state_t *state) {
  kavrel_log(LVL_DEBUG, "In %s() logfiles_num:%d", "free_logfiles", static_cast<int>(state->files.size()));
  state->files.clear();
  state->index = NO_INDEX;
  kavrel_log(LVL_DEBUG, "End of %s()", "free_logfiles");
}

void list_logfiles(DIR *dir, const std::string &directory, const std::string &format, log_state_t *state) {
  kavrel_log(LVL_DEBUG, "we are in the *nix directory reading cycle");
  state->pattern.use(format);
  state->files.clear();
  state->index = NO_INDEX;
  logfiles_t list{state->files};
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
    if (state->pattern.matches(entry->d_name)) {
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
size_t choose_by_mtime(const std::vector<st_logfile> &files, int saved_mtime, unsigned char skip_old_data,
                       bool last_of_time) {
  size_t i = skip_old_data == 1 ? files.size() - 1 : 0;
  while (i < files.size() && files[i].mtime < saved_mtime) i++;
  while (last_of_time && i + 1 < files.size() && files[i + 1].mtime == files[i].mtime) i++;
  return std::min(i, files.size() - 1);
}

bool same_inode(const st_logfile &file, const log_identity_t &identity) {
  return file.dev == identity.dev && file.ino == identity.ino;
}

bool same_inode(const st_logfile &file, const struct stat &st) { return file.dev == st.st_dev && file.ino == st.st_ino; }

// Whether file `i` of the set holds, just before `position`, the bytes the
// identity remembers; the state then holds it open as the file being read.
// The file the state holds already is examined without opening it again.
bool holds_position(log_state_t *state, size_t i, const std::string &path, uint64_t position,
                    const log_identity_t &identity) {
  log_file_t &kept = state->kept;
  if (kept.fd != -1 && same_inode(state->files[i], kept.st)) {
    if (fstat(kept.fd, &kept.st) != 0 || !log_holds_tail(kept, position, identity)) return false;
    state->index = i;
    return true;
  }
  log_file_t file;
  if (!log_open(path.c_str(), &file)) return false;
  if (!log_holds_tail(file, position, identity)) {
    log_close(&file);
    return false;
  }
  log_state_keep(state, &file);
  state->index = i;
  return true;
}

// Finds the file the identity describes: the same inode still holding the
// bytes before the position (renamed or not), else another file that holds
// them (the copy left by a copy-and-truncate). NO_INDEX when the file is
// gone, or was truncated and no copy holds its bytes.
size_t find_by_identity(log_state_t *state, const std::string &directory, uint64_t position, int saved_mtime,
                        const log_identity_t &identity) {
  const auto &files = state->files;
  // The inode alone is not enough: a file removed by the rotation frees its
  // inode number for the next file created.
  for (size_t i = 0; i < files.size(); i++)
    if (same_inode(files[i], identity) && holds_position(state, i, directory + files[i].filename, position, identity))
      return i;
  // A copy is made after the last read, so files not older than the saved
  // mtime are tried first, oldest first; older ones only when the clock went
  // back.
  for (bool newer : {true, false}) {
    for (size_t i = 0; identity.tail_len > 0 && i < files.size(); i++) {
      if (same_inode(files[i], identity) || (files[i].mtime >= saved_mtime) != newer) continue;
      if (holds_position(state, i, directory + files[i].filename, position, identity)) {
        kavrel_log(LVL_DEBUG, "continuing in the copy '%s%s' at %" PRIu64, directory.c_str(),
                   files[i].filename.c_str(), position);
        return i;
      }
    }
  }
  return NO_INDEX;
}

// What reading one file of the set came to; `moved`: its name points at
// another file than the listing saw; `wait`: the file is not read in this
// pass (a copy of it is being made, or the listing cannot tell that it is
// the next file).
enum class file_read { line, end, gone, moved, wait, fail };

struct read_state {
  uint64_t *lastlogsize;
  int *mtime;
  char **value;
  const char *encoding;
  unsigned char skip_old_data;
  log_identity_t *identity;
  log_state_t *state;
};

// Whether file `i`, which the state holds, and another file of the set
// modified within the last two seconds end alike: the shorter holds, just
// before its end, the bytes the longer holds there. That is a copy being made
// by a copy-and-truncate, or made and its original not yet truncated. Read
// now, the copy would give lines read before in the original, and a line cut
// where the copying has got to; the original, lines that may not reach the
// copy. Once the original is truncated, the bytes before the position find
// the copy. A copy whose original is never truncated holds the set up for two
// seconds only.
bool copy_in_progress(log_state_t *state, size_t i) {
  const log_file_t &file = state->kept;
  time_t now = time(nullptr);
  for (size_t j = 0; j < state->files.size(); j++) {
    const st_logfile &other = state->files[j];
    if (j == i || same_inode(other, file.st) || other.mtime + 2 <= now) continue;
    log_file_t opened;
    if (!log_open((state->directory + other.filename).c_str(), &opened)) continue;
    bool alike = log_ends_alike(file, opened);
    log_close(&opened);
    if (alike) {
      kavrel_log(LVL_DEBUG, "'%s%s' is being copied to '%s%s' or waits for its truncation",
                 state->directory.c_str(), state->files[i].filename.c_str(), state->directory.c_str(),
                 other.filename.c_str());
      state->copy = log_copy_t{file.st.st_dev, file.st.st_ino, other.dev, other.ino};
      return true;
    }
  }
  return false;
}

// Makes file `i` the one the state holds, opening it unless it is already.
// A pass goes on with the listing of its start, so a name may point at
// another file by now (a rotation since): that file is left alone, and the
// next call lists the directory again.
file_read hold_file(log_state_t *state, size_t i, const std::string &path) {
  if (state->kept.fd != -1 && state->index == i) return file_read::line;
  log_file_t file;
  bool gone = false;
  if (!log_open_reported(path.c_str(), &file, &gone)) return gone ? file_read::gone : file_read::fail;
  if (!same_inode(state->files[i], file.st)) {
    kavrel_log(LVL_DEBUG, "'%s' was rotated after the directory was listed", path.c_str());
    log_close(&file);
    state->listing.reset();
    return file_read::moved;
  }
  log_state_keep(state, &file);
  state->index = i;
  return file_read::line;
}

// Reads the next line of file `i` from *lastlogsize. Unless `going_on` (the
// line before came from this file in this pass), the position rules are
// applied to the file first. At its end the identity (if any) is set to that
// end when `remember_end` is set. `previous_end`, when not 0, is where the
// file before it in the pass ended, which the identity describes.
file_read read_logfile(size_t i, const std::string &path, const read_state &rs, bool remember_end, bool going_on,
                       uint64_t previous_end) {
  log_state_t *state = rs.state;
  if (file_read held = hold_file(state, i, path); held != file_read::line) return held;
  const log_file_t &file = state->kept;
  if (!going_on && rs.identity != nullptr && copy_in_progress(state, i)) return file_read::wait;
  // A file that holds, before that end, the bytes the file before it held
  // there is its copy, made by a copy-and-truncate while this pass read the
  // original: it goes on from there.
  if (previous_end > 0 && rs.identity->tail_len > 0 && log_holds_tail(file, previous_end, *rs.identity)) {
    kavrel_log(LVL_DEBUG, "continuing in the copy '%s' at %" PRIu64, path.c_str(), previous_end);
    *rs.lastlogsize = previous_end;
  }

  if (!going_on)
    log_adjust_position(path.c_str(), static_cast<uint64_t>(file.st.st_size), rs.lastlogsize, rs.skip_old_data);
  *rs.mtime = static_cast<int>(file.st.st_mtime);

  const char *line = nullptr;
  size_t stored = 0;
  // A file examined in this call is read up to the size it showed then: the
  // checks above did not see bytes written since (a copy whose first bytes
  // arrive just now), and the next call examines them.
  bool examined_end = !going_on && *rs.lastlogsize >= static_cast<uint64_t>(file.st.st_size);
  ssize_t consumed = examined_end ? 0 : log_read_line(file, *rs.lastlogsize, rs.encoding, &line, &stored);
  if (consumed == -1) {
    log_report_read_error("file ", path.c_str(), *rs.lastlogsize);
    log_state_close(state);
    return file_read::fail;
  }
  if (consumed > 0) {
    *rs.lastlogsize += static_cast<uint64_t>(consumed);
    if (rs.identity != nullptr) log_remember(rs.identity, file, *rs.lastlogsize);
    *rs.value = log_line_value(line, stored, rs.encoding);
    return file_read::line;
  }
  if (remember_end && rs.identity != nullptr) log_remember(rs.identity, file, *rs.lastlogsize);
  return file_read::end;
}

// Reads from file `start` at `position` on, moving to each newer file at its
// end; `going_on` when the position is where the pass's previous line ended.
// With an identity, the position stays at the end of the starting file until
// a newer file has a line: a newer file that is still empty may be truncated
// by a copy-and-truncate before it is read, and only the bytes before a
// position can find its copy.
int read_from(size_t start, uint64_t position, const std::string &directory, const read_state &rs, bool going_on) {
  log_state_t *state = rs.state;
  const log_identity_t *identity = rs.identity;
  *rs.lastlogsize = position;
  // A failed call leaves the identity as it was, like the position that the
  // caller does not store after a failure.
  const log_identity_t before = identity != nullptr ? *identity : log_identity_t{};
  std::optional<std::pair<uint64_t, int>> stay, last_end;
  const auto &files = state->files;
  for (size_t i = start; i < files.size(); i++) {
    std::string path = directory + files[i].filename;
    file_read r = i > start && !state->listed_whole
                      ? file_read::wait
                      : read_logfile(i, path, rs, !stay.has_value(), going_on && i == start,
                                     i > start && stay ? stay->first : 0);
    if (r == file_read::fail) {
      if (rs.identity != nullptr) *rs.identity = before;
      return FAIL;
    }
    if (r == file_read::moved || r == file_read::wait) {
      // No line this time: the position stays at the end of the last file
      // read, where the next listing finds it.
      if (!stay) stay = last_end;
      state->in_pass = false;
      break;
    }
    if (r == file_read::end) last_end.emplace(*rs.lastlogsize, *rs.mtime);
    if (r == file_read::line) {
      state->in_pass = true;
      state->cursor = *rs.lastlogsize;
      state->cursor_mtime = *rs.mtime;
      return SUCCEED;
    }
    if (r == file_read::end && !stay && identity != nullptr) stay.emplace(*rs.lastlogsize, *rs.mtime);
    if (i + 1 < files.size()) *rs.lastlogsize = 0;
  }
  if (stay) {
    *rs.lastlogsize = stay->first;
    *rs.mtime = stay->second;
  }
  return SUCCEED;
}

// The copy seen being made of the file the identity describes, when the set
// holds it, shorter than `position` (held by the state); NO_INDEX otherwise.
size_t short_copy(log_state_t *state, const std::string &directory, uint64_t position,
                  const log_identity_t &identity) {
  const auto &copy = state->copy;
  if (!copy || copy->dev != identity.dev || copy->ino != identity.ino) return NO_INDEX;
  for (size_t i = 0; i < state->files.size(); i++) {
    const st_logfile &file = state->files[i];
    if (file.dev != copy->copy_dev || file.ino != copy->copy_ino) continue;
    log_file_t opened;
    if (!log_open((directory + file.filename).c_str(), &opened) || !same_inode(file, opened.st) ||
        static_cast<uint64_t>(opened.st.st_size) >= position) {
      log_close(&opened);
      return NO_INDEX;
    }
    kavrel_log(LVL_DEBUG, "the copy '%s%s' ends before %" PRIu64 ": its lines were read in the original",
               directory.c_str(), file.filename.c_str(), position);
    log_state_keep(state, &opened);
    state->index = i;
    return i;
  }
  return NO_INDEX;
}

// Chooses the starting file of a listed set and reads from it.
int read_logfiles(const std::string &directory, const read_state &rs) {
  const log_identity_t *identity = rs.identity;
  const auto &files = rs.state->files;
  bool follow = identity != nullptr && identity->known != 0 && rs.skip_old_data != 1;
  size_t start = follow ? find_by_identity(rs.state, directory, *rs.lastlogsize, *rs.mtime, *identity) : NO_INDEX;
  uint64_t position = *rs.lastlogsize;
  if (start == NO_INDEX && follow) {
    if (!rs.state->listed_whole) {
      // The file may be there under a name the listing missed: no line
      // until a listing of a directory at rest tells.
      kavrel_log(LVL_DEBUG, "the directory changed while it was listed");
      return SUCCEED;
    }
    start = short_copy(rs.state, directory, position, *identity);
    if (start != NO_INDEX) {
      // Its lines were read in the original: the set goes on after it.
      position = static_cast<uint64_t>(rs.state->kept.st.st_size);
    } else {
      // What the file last read held after the position is gone (the file
      // or its copy compressed or removed by the rotation): every file not
      // older than it was written after it, so each is read from its start.
      kavrel_log(LVL_DEBUG, "the file last read is no longer in the set");
      start = choose_by_mtime(files, *rs.mtime, rs.skip_old_data, false);
      position = 0;
    }
  } else if (start == NO_INDEX) {
    // A check that has never read (mtime 0) starts at the oldest file even
    // when several files share its second: there is no position to honour.
    start = choose_by_mtime(files, *rs.mtime, rs.skip_old_data, *rs.mtime != 0);
  }
  return read_from(start, position, directory, rs, false);
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Keeps the listing for the next pass when it ended in the newest file and
// the directory had settled: its last change at least two seconds before
// this call began, so that a change within the same tick of a coarse clock
// cannot leave its time as it was. A set whose directory has not changed
// since, and whose newest file is the one being read, is read on without a
// new listing: no file was added, removed or renamed, so that file is still
// the last one.
void keep_listing(const char *filename, const struct stat &dir_st, const struct timespec &started,
                  const read_state &rs) {
  log_state_t *state = rs.state;
  const log_identity_t *identity = rs.identity;
  state->listing.reset();
  if (identity == nullptr || identity->known == 0 || state->files.empty()) return;
  if (!same_inode(state->files.back(), *identity) || dir_st.st_mtim.tv_sec + 2 > started.tv_sec) return;
  state->listing = log_listing_t{filename, dir_st.st_dev, dir_st.st_ino, dir_st.st_mtim, state->files.back().filename};
}

// Reads on in the newest file when the set is unchanged; nothing when the
// call needs a listing.
std::optional<int> read_unchanged_set(const char *filename, const std::string &directory, const struct stat &dir_st,
                                      const read_state &rs) {
  log_state_t *state = rs.state;
  const auto &listing = state->listing;
  const log_identity_t *identity = rs.identity;
  if (!listing || identity == nullptr || identity->known == 0 || rs.skip_old_data == 1 ||
      listing->filename != filename || listing->dev != dir_st.st_dev || listing->ino != dir_st.st_ino ||
      !same_time(listing->mtime, dir_st.st_mtim) || state->files.empty() ||
      state->files.back().filename != listing->newest)
    return std::nullopt;
  size_t newest = state->files.size() - 1;
  if (!same_inode(state->files[newest], *identity) ||
      !holds_position(state, newest, directory + listing->newest, *rs.lastlogsize, *identity) ||
      !is_identity_file(state->kept.st, *identity)) {
    state->listing.reset();
    return std::nullopt;
  }
  int ret = read_from(newest, *rs.lastlogsize, directory, rs, false);
  if (ret != SUCCEED) state->listing.reset();
  return ret;
}

// Whether the call goes on where the pass's previous line ended: the same
// set, the file the state holds, and the position and identity it handed out.
bool goes_on(const char *filename, const read_state &rs) {
  const log_state_t *state = rs.state;
  const log_identity_t *identity = rs.identity;
  return state->in_pass && state->kept.fd != -1 && identity != nullptr && identity->known != 0 &&
         rs.skip_old_data != 1 && state->index < state->files.size() && state->set_name == filename &&
         *rs.lastlogsize == state->cursor && *rs.mtime == state->cursor_mtime &&
         is_identity_file(state->kept.st, *identity);
}

// A call that looks at the directory: the listing kept, or a new one.
int read_listed(const char *filename, const read_state &rs) {
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  std::string directory, format;
  struct stat dir_st;
  log_state_t *state = rs.state;
  state->set_name.clear();
  if (split_filename(filename, directory, format, &dir_st) != SUCCEED) {
    kavrel_log(LVL_WARN, "filename '%s' does not contain a valid directory and/or format", filename);
    return FAIL;
  }
  state->directory = directory;
  state->set_name = filename;
  if (std::optional<int> ret = read_unchanged_set(filename, directory, dir_st, rs)) return *ret;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) {
    kavrel_log(LVL_WARN, "cannot open directory '%s' for reading: %s", directory.c_str(), kvr_strerror(errno));
    return FAIL;
  }

  int ret = FAIL;
  list_logfiles(dir, directory, format, state);
  struct stat listed_st;
  state->listed_whole = fstat(dirfd(dir), &listed_st) == 0 && listed_st.st_ino == dir_st.st_ino &&
                        same_time(listed_st.st_mtim, dir_st.st_mtim);
  if (state->files.empty())
    kavrel_log(LVL_WARN, "there are no files matching '%s' in '%s'", format.c_str(), directory.c_str());
  else
    ret = read_logfiles(directory, rs);
  if (ret == SUCCEED) {
    keep_listing(filename, dir_st, started, rs);
  } else {
    state->listing.reset();
    free_logfiles(state);
  }
  // "camnot" is the agent's own log text, spelt so: log readers match it.
  if (closedir(dir) != 0)
    kavrel_log(LVL_WARN, "camnot close directory '%s': %s", directory.c_str(), kvr_strerror(errno));
  return ret;
}

}  // namespace

int process_logrt(const char *filename, uint64_t *lastlogsize, int *mtime, char **value, const char *encoding,
                  unsigned char skip_old_data, log_identity_t *identity, log_state_t *state) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64 " mtime:%d", "process_logrt", filename,
             *lastlogsize, *mtime);
  if (state == nullptr) state = log_state_shared();
  read_state rs{lastlogsize, mtime, value, encoding, skip_old_data, identity, state};
  int ret = goes_on(filename, rs) ? read_from(state->index, *lastlogsize, state->directory, rs, true)
                                  : read_listed(filename, rs);
  if (ret != SUCCEED) log_state_close(state);
  kavrel_log(LVL_DEBUG, "End of %s():%s", "process_logrt", kvr_result_string(ret));
  return ret;
}
