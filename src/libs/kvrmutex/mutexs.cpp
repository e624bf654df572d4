// Cross-process mutexes on the agent's System V semaphore set (see
// mutexs.h). The set is shared by every process of one agent: its key comes
// from the configuration file's path, and its identifier is inherited at fork.
#include "kvrmutex/mutexs.h"

#include <cerrno>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrplatform/text.h"

int KVR_SEM_LIST_ID = -1;

namespace {

constexpr int kMaxCreateAttempts = 11;
constexpr int kQuickAttempts = 5;
// Status of a process whose mutex operation failed: it cannot go on safely.
constexpr int kBrokenMutexStatus = 255;

// Mutexes created and not yet destroyed by this process.
unsigned char mutexes = 0;

key_t make_semaphore_key() {
  const char *path = CONFIG_FILE != nullptr ? CONFIG_FILE : ".";
  key_t key = ftok(path, KVR_SEM_PROJECT_ID);
  if (key != -1) return key;
  kvr_error("cannot create IPC key for path '%s', try to create for path '.': %s", path, kvr_strerror(errno));
  key = ftok(".", KVR_SEM_PROJECT_ID);
  if (key == -1) kvr_error("cannot create IPC key for path '.': %s", kvr_strerror(errno));
  return key;
}

// Removes the set that already exists under `key`; FAIL after a message when
// that is not possible.
int remove_leftover_set(key_t key, int forced) {
  int id = semget(key, 0, 0600);
  if (forced == 0) return SUCCEED;
  if (semctl(id, 0, IPC_RMID) == -1) {
    kvr_error("cannot recreate Kavrel semaphores for IPC key 0x%lx Semaphore ID %ld: %s",
              static_cast<unsigned long>(key), static_cast<long>(id), kvr_strerror(errno));
    return FAIL;
  }
  return SUCCEED;
}

// Creates the set exclusively, replacing a leftover one; returns FAIL after a
// message when the creation fails for another reason.
int create_set(key_t key, int forced) {
  for (int attempt = 1;; attempt++) {
    KVR_SEM_LIST_ID = semget(key, KVR_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
    if (KVR_SEM_LIST_ID != -1) return SUCCEED;
    if (errno != EEXIST) {
      kvr_error("cannot create Semaphore: %s", kvr_strerror(errno));
      return FAIL;
    }
    KVR_SEM_LIST_ID = -1;
    if (remove_leftover_set(key, forced) != SUCCEED) return FAIL;
    if (attempt >= kMaxCreateAttempts) {
      kvr_error("cannot recreate Kavrel semaphores for IPC key 0x%lx: too many attempts",
                static_cast<unsigned long>(key));
      return FAIL;
    }
    if (attempt > kQuickAttempts) sleep(1);
  }
}

// Sets every semaphore of the new set to 1 (free) and proves it usable.
int init_set(int name) {
  for (KVR_MUTEX i = 0; i < KVR_MUTEX_COUNT; i++) {
    if (semctl(KVR_SEM_LIST_ID, i, SETVAL, 1) == -1) {
      kvr_error("semaphore [%i] error in semctl(SETVAL): %s", name, kvr_strerror(errno));
      return FAIL;
    }
    kvr_mutex_lock(__FILE__, __LINE__, &i);
    kvr_mutex_unlock(__FILE__, __LINE__, &i);
  }
  return SUCCEED;
}

// Applies `op` (-1 take, +1 release) with undo-on-exit; the wait for a held
// mutex is resumed after a signal.
void semaphore_op(const char *filename, int line, const KVR_MUTEX *mutex, short op, const char *what) {
  if (*mutex == KVR_MUTEX_NULL) return;
  sembuf sops{static_cast<unsigned short>(*mutex), op, SEM_UNDO};
  if (kvr_no_eintr([&] { return semop(KVR_SEM_LIST_ID, &sops, 1); }) == -1) {
    kvr_error("[file:'%s',line:%d] %s failed: %s", filename, line, what, kvr_strerror(errno));
    exit(kBrokenMutexStatus);
  }
}

}  // namespace

int kvr_mutex_create_ext(KVR_MUTEX *mutex, int name, int forced) {
  key_t key = make_semaphore_key();
  if (key == -1) return FAIL;
  if (KVR_SEM_LIST_ID == -1) {
    if (create_set(key, forced) != SUCCEED) return FAIL;
    if (init_set(name) != SUCCEED) return FAIL;
  }
  *mutex = name;
  mutexes++;
  return 1;
}

void kvr_mutex_lock(const char *filename, int line, const KVR_MUTEX *mutex) {
  semaphore_op(filename, line, mutex, -1, "lock");
}

void kvr_mutex_unlock(const char *filename, int line, const KVR_MUTEX *mutex) {
  semaphore_op(filename, line, mutex, 1, "unlock");
}

int kvr_mutex_destroy(KVR_MUTEX *mutex) {
  // A handle that was never created (or is already destroyed) owns nothing,
  // so it must not count against the mutexes that keep the set alive.
  if (*mutex == KVR_MUTEX_NULL) return 1;
  if (mutexes > 0 && --mutexes == 0 && KVR_SEM_LIST_ID != -1) {
    semctl(KVR_SEM_LIST_ID, 0, IPC_RMID);
    KVR_SEM_LIST_ID = -1;
  }
  *mutex = KVR_MUTEX_NULL;
  return 1;
}
