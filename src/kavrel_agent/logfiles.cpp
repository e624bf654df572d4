// The single-file log reader of the active log checks. Each active-check
// process calls it for its own checks; nothing is shared between processes.
#include "kavrel_agent/logfiles.h"

#include <sys/stat.h>

#include <cinttypes>

#include "kvrcommon/codes.h"
#include "kvrlog/log.h"

namespace {

// Whether the open file is another one than the check read before: a new
// device or inode (renamed away and re-created), or, on the same inode, other
// bytes just before the position (deleted and re-created on a reused inode,
// or copied away and truncated, and written past the old position since).
// Only asked where the answer changes the position: without skipping, and
// for a file not smaller than the position.
bool file_replaced(const log_file_t &file, uint64_t position, const log_identity_t *identity) {
  if (identity == nullptr || identity->known == 0) return false;
  if (!is_identity_file(file.st, *identity)) return true;
  if (identity->tail_len == 0 || position < identity->tail_len) return false;
  return !log_holds_tail(file, position, *identity);
}

// The file the name points at: the one kept while the name still points at
// its inode (the status is then the name's, taken anew), else a new one,
// which the state keeps once read. The file is opened before it is examined,
// so that the size comes from the open file (fstat) without a second path
// lookup; an open failure is still reported as the failure of stat when the
// path does not stat either.
bool open_named(const char *filename, log_state_t *state, log_file_t *file) {
  if (state->kept.fd != -1) {
    struct stat st;
    if (stat(filename, &st) == 0 && st.st_dev == state->kept.st.st_dev && st.st_ino == state->kept.st.st_ino) {
      state->kept.st = st;
      return true;
    }
    log_state_close(state);
  }
  return log_open_reported(filename, file, nullptr);
}

// Examines the file at the first call of a pass: opens it, applies the
// position rules and lets the state keep it. False when it cannot be opened.
bool begin_reading(const char *filename, uint64_t *lastlogsize, unsigned char skip_old_data,
                   const log_identity_t *identity, log_state_t *state) {
  log_file_t opened;
  if (!open_named(filename, state, &opened)) return false;
  const log_file_t &file = opened.fd != -1 ? opened : state->kept;
  uint64_t size = static_cast<uint64_t>(file.st.st_size);
  if (skip_old_data != 1 && size >= *lastlogsize && file_replaced(file, *lastlogsize, identity)) {
    kavrel_log(LVL_DEBUG, "'%s' is a new file, reading it from its start", filename);
    *lastlogsize = 0;
  }
  log_adjust_position(filename, size, lastlogsize, skip_old_data);
  log_state_keep(state, &opened);
  return true;
}

}  // namespace

int process_log(const char *filename, uint64_t *lastlogsize, char **value, const char *encoding,
                unsigned char skip_old_data, log_identity_t *identity, log_state_t *state) {
  kavrel_log(LVL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64, "process_log", filename, *lastlogsize);
  if (state == nullptr) state = log_state_shared();

  bool goes_on = state->in_pass && state->kept.fd != -1 && skip_old_data != 1 && *lastlogsize == state->cursor;
  if (!goes_on && !begin_reading(filename, lastlogsize, skip_old_data, identity, state)) return FAIL;

  const char *line;
  size_t stored;
  ssize_t consumed = log_read_line(state->kept, *lastlogsize, encoding, &line, &stored);
  if (consumed == -1) {
    log_report_read_error("", filename, *lastlogsize);
    log_state_close(state);
    return FAIL;
  }
  if (consumed > 0) {
    *lastlogsize += static_cast<uint64_t>(consumed);
    *value = log_line_value(line, stored, encoding);
  }
  if (identity != nullptr) log_remember(identity, state->kept, *lastlogsize);
  state->in_pass = true;
  state->cursor = *lastlogsize;
  return SUCCEED;
}
