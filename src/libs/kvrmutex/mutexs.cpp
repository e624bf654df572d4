// Cross-process mutexes on the agent's System V semaphore set (see
// mutexs.h). The set is shared by every process of one agent: its key comes
// from the configuration file's path, and its identifier is inherited at fork.
// The key keeps only some bits of the file's device and inode numbers, so
// agents of different configuration files may meet under one key: a set
// found there is taken as a crashed run's leftover only when no process that
// operated on it still runs.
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
#include "kvrplatform/psinfo.h"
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

// Whether a running process may still use the set `id`. The kernel keeps the
// last operator of each semaphore, and every process of an agent leaves its
// pid on some semaphore (the main process on all of them when it initialises
// the set, each worker on the mutexes it takes), so a family whose main
// process or any worker runs shows a running pid on one of them; the users
// that IPC_STAT reports name no process. A set on which no process has
// operated (another program's, or an agent's in another pid namespace, whose
// pids do not show here) is in use as far as this process can tell.
bool set_in_use(int id) {
  semid_ds ds{};
  if (semctl(id, 0, IPC_STAT, &ds) == -1) return false;
  bool operated = false;
  // The main process leaves its pid on every semaphore: each pid is asked
  // about once in a run of it.
  int last = 0;
  for (unsigned long i = 0; i < ds.sem_nsems; i++) {
    int pid = semctl(id, static_cast<int>(i), GETPID);
    if (pid <= 0 || pid == last) continue;
    last = pid;
    if (kvr_other_process_runs(pid)) return true;
    operated = true;
  }
  return !operated;
}

// What became of the set found under a key.
enum class found_set { retry, in_use, failed };

// Removes the set that already exists under `key` when it is a leftover, and
// says what to do next: `retry` once it is removed or gone by itself (or
// without `forced`); `in_use` when a running process may still use it, or it
// is another user's that this process may neither inspect nor remove, and so
// it stays; `failed` after a message.
found_set remove_leftover_set(key_t key, int forced) {
  if (forced == 0) return found_set::retry;
  int id = semget(key, 0, 0600);
  if (id == -1 && errno == ENOENT) return found_set::retry;
  if (id == -1 && errno == EACCES) return found_set::in_use;
  if (id != -1) {
    if (set_in_use(id)) return found_set::in_use;
    if (semctl(id, 0, IPC_RMID) == 0 || errno == EINVAL || errno == EIDRM) return found_set::retry;
  }
  kvr_error("cannot recreate Kavrel semaphores for IPC key 0x%lx Semaphore ID %ld: %s",
            static_cast<unsigned long>(key), static_cast<long>(id), kvr_strerror(errno));
  return found_set::failed;
}

// Creates the set exclusively, replacing a leftover one; a set that another
// agent uses under the same key stays, and this agent makes a private set of
// its own instead (its processes inherit the identifier, not the key).
// Returns FAIL after a message when the creation fails for another reason.
int create_set(key_t key, int forced) {
  for (int attempt = 1;; attempt++) {
    KVR_SEM_LIST_ID = semget(key, KVR_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
    if (KVR_SEM_LIST_ID != -1) return SUCCEED;
    if (errno != EEXIST) {
      kvr_error("cannot create Semaphore: %s", kvr_strerror(errno));
      return FAIL;
    }
    KVR_SEM_LIST_ID = -1;
    found_set found = remove_leftover_set(key, forced);
    if (found == found_set::failed) return FAIL;
    if (found == found_set::in_use) {
      key = IPC_PRIVATE;  // never taken: the next creation succeeds or fails for good
      continue;
    }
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
