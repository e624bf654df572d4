// System V IPC keys and shared memory segments (see ipc.h). A segment is
// shared by every process of one agent; a segment left behind by an earlier
// run under the same key is removed so that each run starts empty. The key
// keeps only some bits of the file's device and inode numbers, so agents of
// different configuration files may meet under one key: a segment found
// there is a leftover only when no process has it attached and its creator
// has ended.
#include "kvrnix/ipc.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "kvrcommon/fmt.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrplatform/psinfo.h"

key_t kvr_ftok(const char *path, int id) {
  key_t key = ftok(path, id);
  if (key == -1)
    kvr_error("cannot create IPC key for path [%s] id [%c]: %s", path, static_cast<char>(id), kvr_strerror(errno));
  return key;
}

namespace {

int create_segment(key_t key, size_t size) { return shmget(key, size, IPC_CREAT | IPC_EXCL | 0600); }

// What became of the segment found under a key.
enum class found_segment { removed, in_use, failed };

// Whether a running process may still use the segment `id`: one is attached
// to it, or its creator runs (and may attach to it yet).
bool segment_in_use(int id) {
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) == -1) return false;
  return ds.shm_nattch > 0 || kvr_other_process_runs(ds.shm_cpid);
}

// Removes the segment that exists under `key` when it is a leftover;
// `failed` after a message.
found_segment remove_leftover_segment(key_t key) {
  int shm_id = shmget(key, 0, 0600);
  if (shm_id == -1) {
    kvr_error("cannot attach to existing shared memory: %s", kvr_strerror(errno));
    return found_segment::failed;
  }
  if (segment_in_use(shm_id)) return found_segment::in_use;
  kavrel_log(LVL_DEBUG, "kvr_shmget() removing existing shm_id:%d", shm_id);
  if (shmctl(shm_id, IPC_RMID, nullptr) == -1) {
    kvr_error("cannot remove existing shared memory: %s", kvr_strerror(errno));
    return found_segment::failed;
  }
  return found_segment::removed;
}

}  // namespace

int kvr_shmget(key_t key, size_t size) {
  int shm_id = create_segment(key, size);
  if (shm_id != -1) return shm_id;
  if (errno == EEXIST) {
    found_segment found = remove_leftover_segment(key);
    if (found == found_segment::failed) return -1;
    // Another agent's segment stays; this agent's processes inherit the
    // identifier of a private one, not a key.
    shm_id = create_segment(found == found_segment::in_use ? IPC_PRIVATE : key, size);
    if (shm_id != -1) return shm_id;
  }
  kavrel_log(LVL_CRIT, "cannot allocate shared memory of size %zu: %s", size, kvr_strerror(errno));
  return -1;
}
