// System V IPC keys and shared memory segments (see ipc.h). A segment is
// shared by every process of one agent; a segment left behind by an earlier
// run under the same key is removed so that each run starts empty.
#include "kvrnix/ipc.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "kvrcommon/fmt.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

key_t kvr_ftok(const char *path, int id) {
  key_t key = ftok(path, id);
  if (key == -1)
    kvr_error("cannot create IPC key for path [%s] id [%c]: %s", path, static_cast<char>(id), kvr_strerror(errno));
  return key;
}

namespace {

int create_segment(key_t key, size_t size) { return shmget(key, size, IPC_CREAT | IPC_EXCL | 0600); }

// Removes the segment that exists under `key`; returns false after a message.
bool remove_leftover_segment(key_t key) {
  int shm_id = shmget(key, 0, 0600);
  if (shm_id == -1) kvr_error("cannot attach to existing shared memory: %s", kvr_strerror(errno));
  kavrel_log(LVL_DEBUG, "kvr_shmget() removing existing shm_id:%d", shm_id);
  if (shm_id == -1) return false;
  if (shmctl(shm_id, IPC_RMID, nullptr) == -1) {
    kvr_error("cannot remove existing shared memory: %s", kvr_strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int kvr_shmget(key_t key, size_t size) {
  int shm_id = create_segment(key, size);
  if (shm_id != -1) return shm_id;
  if (errno == EEXIST) {
    if (!remove_leftover_segment(key)) return -1;
    shm_id = create_segment(key, size);
    if (shm_id != -1) return shm_id;
  }
  kavrel_log(LVL_CRIT, "cannot allocate shared memory of size %zu: %s", size, kvr_strerror(errno));
  return -1;
}
