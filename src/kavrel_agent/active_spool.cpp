// The active buffer's file (see active_spool.h). The file is a header and an
// append-only run of records; a commit record names the offset of the first
// value not yet acknowledged. Compaction writes the pending records to a new
// file beside the old one, makes it durable and renames it over the old
// one, so that at every moment one complete file holds every unacknowledged
// value. The lock (flock) belongs to the open file: the worker inherits it
// from the main process, which took it before the fork, and takes it on each
// new file before the rename makes it visible.
#include "kavrel_agent/active_spool.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrplatform/text.h"

namespace {

constexpr mode_t FILE_MODE = 0600;
constexpr size_t READ_CHUNK = 1 << 20;
constexpr time_t SYNC_INTERVAL = 1;
constexpr time_t WARNING_INTERVAL = 60;
// A full file drops values until this part of it is free, so that a file
// kept full by an outage is not compacted for every new value.
constexpr uint64_t ROOM_FRACTION = 16;

int open_failed(const char *path, const char *what, int err) {
  kavrel_log(LVL_CRIT, "cannot use buffer file \"%s\": %s: %s", path, what, kvr_strerror(err));
  return FAIL;
}

// Opens the directory that holds `path` one component at a time, refusing
// every symbolic link on the way; *name gets the last component.
int open_parent(const std::string &path, std::string *name) {
  size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string_view dir = slash == std::string::npos ? "" : std::string_view(path).substr(0, slash + 1);
  kvr_fd_owner at(open(dir.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (at.get() != -1 && !dir.empty()) {
    size_t end = dir.find('/');
    std::string part(dir.substr(0, end));
    dir.remove_prefix(end + 1);
    if (part.empty() || part == ".") continue;
    kvr_fd_owner next(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() == -1) return -1;
    at.reset(next.release());
  }
  return at.release();
}

bool write_all(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = kvr_no_eintr([&] { return pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool read_all(int fd, char *buf, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = kvr_no_eintr([&] { return pread(fd, buf, len, static_cast<off_t>(offset)); });
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool lock(int fd) { return kvr_no_eintr([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0; }

// Creates the file `name` in s->dirfd with only the header (an earlier file
// of that name is replaced) and locks it; the descriptor, or -1 with errno.
int create_file(int dirfd, const std::string &name) {
  if (unlinkat(dirfd, name.c_str(), 0) == -1 && errno != ENOENT) return -1;
  kvr_fd_owner fd(openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
  if (fd.get() == -1 || !lock(fd.get()) || !write_all(fd.get(), spool_header(), 0)) return -1;
  return fd.release();
}

// Renames a file that is not a spool of this format aside and starts anew.
int replace_bad_file(kvr_spool_t *s) {
  std::string bad = s->name + ".bad";
  kavrel_log(LVL_WARN, "buffer file \"%s\" is not a buffer file of this version: renamed to \"%s.bad\"",
             s->path.c_str(), s->path.c_str());
  if (renameat(s->dirfd, s->name.c_str(), s->dirfd, bad.c_str()) == -1)
    return open_failed(s->path.c_str(), "rename", errno);
  close(s->fd);
  s->fd = create_file(s->dirfd, s->name);
  if (s->fd == -1) return open_failed(s->path.c_str(), "create", errno);
  return SUCCEED;
}

// Checks the header of the opened file, writing it into an empty one.
int check_header(kvr_spool_t *s) {
  struct stat st;
  if (fstat(s->fd, &st) == -1) return open_failed(s->path.c_str(), "stat", errno);
  if (!S_ISREG(st.st_mode)) {
    kavrel_log(LVL_CRIT, "cannot use buffer file \"%s\": not a regular file", s->path.c_str());
    return FAIL;
  }
  // A file that another user made (in a folder that others may write)
  // could be read by that user whatever its mode says.
  if (st.st_uid != geteuid()) {
    kavrel_log(LVL_CRIT, "cannot use buffer file \"%s\": owned by another user", s->path.c_str());
    return FAIL;
  }
  if ((st.st_mode & 07777) != FILE_MODE && fchmod(s->fd, FILE_MODE) == -1)
    return open_failed(s->path.c_str(), "chmod", errno);
  s->tail = SPOOL_HEADER_LEN;
  if (st.st_size == 0) {
    if (!write_all(s->fd, spool_header(), 0)) return open_failed(s->path.c_str(), "write", errno);
    return SUCCEED;
  }
  char head[SPOOL_HEADER_LEN];
  if (static_cast<size_t>(st.st_size) < sizeof(head) || !read_all(s->fd, head, sizeof(head), 0) ||
      !spool_header_valid(std::string_view(head, sizeof(head))))
    return replace_bad_file(s);
  // Until spool_load has read the records, nothing is pending and a new
  // record goes after all of them.
  s->tail = static_cast<uint64_t>(st.st_size);
  return SUCCEED;
}

// Calls on_record(offset, type, payload) for every complete record from the
// header to `end`; returns the offset after the last one, and *stop tells
// why the walk ended there (record: at `end`). A read error ends the walk as
// a cut would, with *read_error set.
template <typename OnRecord>
uint64_t walk_records(int fd, uint64_t end, spool_scan *stop, bool *read_error, OnRecord on_record) {
  std::string buf;
  uint64_t base = SPOOL_HEADER_LEN;  // file offset of buf[0]
  size_t pos = 0;
  *read_error = false;
  for (;;) {
    std::string_view rest(buf.data() + pos, buf.size() - pos);
    unsigned char type;
    std::string_view payload;
    size_t len;
    spool_scan r = spool_next_record(rest, &type, &payload, &len);
    if (r == spool_scan::record) {
      if (!on_record(base + pos, type, payload)) {
        *stop = spool_scan::bad;
        return base + pos;
      }
      pos += len;
      continue;
    }
    uint64_t have = base + buf.size();
    if (r == spool_scan::bad || have >= end) {
      *stop = r == spool_scan::bad || !rest.empty() ? r : spool_scan::record;
      return base + pos;
    }
    buf.erase(0, pos);
    base += pos;
    pos = 0;
    size_t more = static_cast<size_t>(std::min<uint64_t>(end - have, READ_CHUNK));
    // One record longer than a chunk is read whole.
    if (uint64_t want = spool_record_size(buf); want > buf.size())
      more = static_cast<size_t>(std::min<uint64_t>(end - have, std::max<uint64_t>(more, want - buf.size())));
    size_t old = buf.size();
    buf.resize(old + more);
    if (!read_all(fd, buf.data() + old, more, have)) {
      *read_error = true;
      *stop = spool_scan::cut;
      return base;
    }
  }
}

// Sums the sizes and log lines of the pending entries.
void count_pending(kvr_spool_t *s) {
  s->pending_bytes = 0;
  s->pending_persistent = 0;
  for (const auto &e : s->pending) {
    s->pending_bytes += e.len;
    s->pending_persistent += e.persistent;
  }
}

// Reads the first `n` pending records in runs of up to READ_CHUNK bytes and
// hands each to `on_record(index, bytes)`; false when a read fails (errno
// tells why) or when `on_record` returns false.
template <typename F>
bool read_pending(const kvr_spool_t *s, size_t n, F on_record) {
  std::string buf;
  for (size_t i = 0; i < n;) {
    uint64_t start = s->pending[i].offset;
    size_t j = i + 1;
    while (j < n && s->pending[j].offset + s->pending[j].len - start <= READ_CHUNK) j++;
    const spool_entry_t &last = s->pending[j - 1];
    buf.resize(last.offset + last.len - start);
    if (!read_all(s->fd, buf.data(), buf.size(), start)) return false;
    for (; i < j; i++)
      if (!on_record(i, std::string_view(buf).substr(s->pending[i].offset - start, s->pending[i].len)))
        return false;
  }
  return true;
}

// Writes the pending records into a new file, makes it durable and renames
// it over the old one. On failure the old file stays in use, unchanged.
int compact(kvr_spool_t *s) {
  std::string tmp_name = s->name + ".tmp";
  kvr_fd_owner nfd(create_file(s->dirfd, tmp_name));
  std::deque<spool_entry_t> moved;
  uint64_t out = SPOOL_HEADER_LEN;
  std::string buf;
  auto flush = [&] {
    bool written = write_all(nfd.get(), buf, out);
    out += buf.size();
    buf.clear();
    return written;
  };
  auto copy = [&](size_t i, std::string_view record) {
    moved.push_back({out + buf.size(), s->pending[i].len, s->pending[i].persistent});
    buf.append(record);
    return buf.size() < READ_CHUNK || flush();
  };
  bool ok = nfd.get() != -1 && read_pending(s, s->pending.size(), copy) && (buf.empty() || flush());
  ok = ok && fdatasync(nfd.get()) == 0 && renameat(s->dirfd, tmp_name.c_str(), s->dirfd, s->name.c_str()) == 0;
  if (!ok) {
    s->error = errno;
    if (nfd.get() != -1) unlinkat(s->dirfd, tmp_name.c_str(), 0);
    return FAIL;
  }
  // The rename is durable with the directory; until then a crash leaves the
  // old file, which holds every pending record as well.
  fsync(s->dirfd);
  close(s->fd);
  s->fd = nfd.release();
  s->pending = std::move(moved);
  s->tail = out;
  s->dirty = false;
  return SUCCEED;
}

uint64_t acknowledged_bytes(const kvr_spool_t *s) { return s->tail - SPOOL_HEADER_LEN - s->pending_bytes; }

void drop_front_entries(kvr_spool_t *s, uint64_t target) {
  std::deque<spool_entry_t> kept;
  for (const auto &e : s->pending) {
    if (e.persistent == 0 && SPOOL_HEADER_LEN + s->pending_bytes > target) {
      s->pending_bytes -= e.len;
      s->dropped++;
    } else {
      kept.push_back(e);
    }
  }
  s->pending = std::move(kept);
}

// Makes room for a record of `need` bytes; false when there is none.
bool make_room(kvr_spool_t *s, uint64_t need, unsigned char persistent) {
  if (s->tail + need <= s->limit) return true;
  size_t before = s->pending.size();
  if (SPOOL_HEADER_LEN + s->pending_bytes + need > s->limit)
    drop_front_entries(s, s->limit - std::min(s->limit, need + s->limit / ROOM_FRACTION));
  bool fits = SPOOL_HEADER_LEN + s->pending_bytes + need <= s->limit;
  if ((s->pending.size() != before || acknowledged_bytes(s) > 0) && compact(s) != SUCCEED) return false;
  if (!fits && persistent == 0) s->dropped++;
  return fits;
}

int append_record(kvr_spool_t *s, const std::string &rec) {
  if (!write_all(s->fd, rec, s->tail)) {
    s->error = errno;
    // A part written would look like a cut record to the next load; the
    // file is put back as it was.
    kvr_no_eintr([s] { return ftruncate(s->fd, static_cast<off_t>(s->tail)); });
    return FAIL;
  }
  s->tail += rec.size();
  s->dirty = true;
  return SUCCEED;
}

}  // namespace

int spool_open(kvr_spool_t *s, const char *path, uint64_t limit) {
  s->path = path;
  s->limit = limit;
  s->dirfd = open_parent(s->path, &s->name);
  if (s->dirfd == -1) return open_failed(path, "open directory", errno);
  s->fd = openat(s->dirfd, s->name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, FILE_MODE);
  if (s->fd == -1) return open_failed(path, "open", errno);
  if (!lock(s->fd)) {
    if (errno != EWOULDBLOCK) return open_failed(path, "lock", errno);
    kavrel_log(LVL_CRIT, "cannot use buffer file \"%s\": another agent is using it", path);
    return FAIL;
  }
  int flags = fcntl(s->fd, F_GETFL);
  if (flags == -1 || fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return open_failed(path, "fcntl", errno);
  if (check_header(s) != SUCCEED) return FAIL;
  // A file just created (or put in place of a bad one) is found after a
  // power loss only once its name is on the disk too; once per start.
  fsync(s->dirfd);
  return SUCCEED;
}

int spool_load(kvr_spool_t *s, spool_visit_t visit, void *ctx) {
  // The file ends where the agent's last write left it (spool_open sets the
  // tail to its size); its lock keeps other agents from writing to it.
  uint64_t end = s->tail;
  spool_scan stop = spool_scan::record;
  bool read_error = false;
  s->pending.clear();
  s->tail = walk_records(
      s->fd, end, &stop, &read_error, [s](uint64_t offset, unsigned char type, std::string_view payload) {
        if (type == SPOOL_COMMIT) {
          uint64_t first_pending;
          // A commit acknowledges only records before it.
          if (!spool_decode_commit(payload, &first_pending) || first_pending > offset) return false;
          while (!s->pending.empty() && s->pending.front().offset < first_pending) s->pending.pop_front();
          return true;
        }
        spool_value_t v;
        if (!spool_decode_value(payload, &v)) return false;
        s->pending.push_back(
            {offset, static_cast<uint32_t>(SPOOL_RECORD_HEAD_LEN + payload.size()), v.persistent});
        return true;
      });
  if (read_error) {
    kavrel_log(LVL_ERR, "cannot read buffer file \"%s\": %s", s->path.c_str(), kvr_strerror(errno));
    return FAIL;
  }
  count_pending(s);
  if (s->tail != end) {
    kavrel_log(LVL_WARN, "buffer file \"%s\": ignored %llu bytes from a %s record at offset %llu on",
               s->path.c_str(), static_cast<unsigned long long>(end - s->tail),
               stop == spool_scan::cut ? "cut" : "damaged", static_cast<unsigned long long>(s->tail));
    if (ftruncate(s->fd, static_cast<off_t>(s->tail)) == -1) {
      kavrel_log(LVL_ERR, "cannot cut buffer file \"%s\": %s", s->path.c_str(), kvr_strerror(errno));
      return FAIL;
    }
  }
  kavrel_log(LVL_DEBUG, "buffer file \"%s\": %zu values not acknowledged", s->path.c_str(), s->pending.size());
  return spool_read(s, s->pending.size(), visit, ctx);
}

int spool_append(kvr_spool_t *s, const spool_value_t &v) {
  s->error = 0;
  std::string rec;
  spool_encode_value(v, &rec);
  if (!make_room(s, rec.size(), v.persistent)) {
    if (s->error != 0) return FAIL;
    return v.persistent != 0 ? SPOOL_FULL : SUCCEED;
  }
  // A full disk may still hold acknowledged records that make room.
  if (append_record(s, rec) != SUCCEED &&
      (acknowledged_bytes(s) == 0 || compact(s) != SUCCEED || append_record(s, rec) != SUCCEED))
    return FAIL;
  s->pending.push_back({s->tail - rec.size(), static_cast<uint32_t>(rec.size()), v.persistent});
  s->pending_bytes += rec.size();
  s->pending_persistent += v.persistent;
  return SUCCEED;
}

int spool_read(const kvr_spool_t *s, size_t n, spool_visit_t visit, void *ctx) {
  bool changed = false;
  bool read = read_pending(s, std::min(n, s->pending.size()), [&](size_t, std::string_view at) {
    unsigned char type;
    std::string_view payload;
    size_t len;
    spool_value_t v;
    changed = spool_next_record(at, &type, &payload, &len) != spool_scan::record ||
              !spool_decode_value(payload, &v);
    if (!changed) visit(v, ctx);
    return !changed;
  });
  if (changed) {
    kavrel_log(LVL_ERR, "buffer file \"%s\" changed under the agent", s->path.c_str());
    return FAIL;
  }
  if (!read) {
    kavrel_log(LVL_ERR, "cannot read buffer file \"%s\": %s", s->path.c_str(), kvr_strerror(errno));
    return FAIL;
  }
  return SUCCEED;
}

int spool_acknowledge(kvr_spool_t *s, size_t n) {
  n = std::min(n, s->pending.size());
  for (size_t i = 0; i < n; i++) {
    s->pending_bytes -= s->pending.front().len;
    s->pending_persistent -= s->pending.front().persistent;
    s->pending.pop_front();
  }
  std::string rec;
  spool_encode_commit(s->pending.empty() ? s->tail : s->pending.front().offset, &rec);
  // The commit may go over the limit: it is the one record the file may
  // hold beyond it, and the compaction below takes it away.
  if (append_record(s, rec) != SUCCEED) return FAIL;
  if (acknowledged_bytes(s) > s->limit / 2 || s->tail > s->limit) return compact(s);
  return SUCCEED;
}

void spool_tick(kvr_spool_t *s, time_t now) {
  if (s->dirty && now - s->last_sync >= SYNC_INTERVAL) {
    if (fdatasync(s->fd) == 0) s->dirty = false;
    s->last_sync = now;
  }
  if (s->dropped != 0 && now - s->dropped_warned >= WARNING_INTERVAL) {
    kavrel_log(LVL_WARN, "buffer file \"%s\" is full: dropped %llu older values", s->path.c_str(),
               static_cast<unsigned long long>(s->dropped));
    s->dropped = 0;
    s->dropped_warned = now;
  }
}

void spool_close(kvr_spool_t *s) {
  for (int *fd : {&s->fd, &s->dirfd}) {
    if (*fd != -1) close(*fd);
    *fd = -1;
  }
}
