// Cross-process mutexes: the semaphores of the agent's one System V
// semaphore set. The set is created by the main process and inherited by
// every worker forked after it; each semaphore is one mutex, and the kernel
// releases a mutex held by a process that ends.
#pragma once

// A mutex handle names one semaphore of the set by its number.
using KVR_MUTEX = int;

// Names no semaphore: locking and unlocking it do nothing.
inline constexpr KVR_MUTEX KVR_MUTEX_NULL = -1;

// Number of semaphores in the set and the mutex numbers in use.
inline constexpr int KVR_MUTEX_COUNT = 11;
inline constexpr int KVR_MUTEX_LOG = 0;
inline constexpr int KVR_MUTEX_CPUSTATS = 8;
inline constexpr int KVR_MUTEX_DISKSTATS = 9;

// Project identifier of the set's key; the collector's segments use 'l'.
inline constexpr int KVR_SEM_PROJECT_ID = 'z';

// Identifier of the semaphore set in this process; -1 until it exists.
extern int KVR_SEM_LIST_ID;

// Creates the set on the first call of the process (with `forced`, a set
// left under the same key by an earlier run whose processes have all ended
// is removed and created anew; a set that a running process may still use,
// such as another agent's whose configuration file gives the same key, stays
// untouched and the set made is a private one) and stores `name` in *mutex.
// Returns 1, or FAIL after a message on standard error. Joining a set the
// process already knows resets no semaphore.
int kvr_mutex_create_ext(KVR_MUTEX *mutex, int name, int forced);
// Take and release the mutex *mutex; `filename` and `line` name the calling
// site in the message that precedes the exit with status 255 on failure.
void kvr_mutex_lock(const char *filename, int line, const KVR_MUTEX *mutex);
void kvr_mutex_unlock(const char *filename, int line, const KVR_MUTEX *mutex);

// Holds *mutex for its scope; a failure names the site that made the guard.
class kvr_mutex_guard {
 public:
  explicit kvr_mutex_guard(const KVR_MUTEX *mutex, const char *filename = __builtin_FILE(),
                           int line = __builtin_LINE())
      : mutex_(mutex), filename_(filename), line_(line) {
    kvr_mutex_lock(filename_, line_, mutex_);
  }
  ~kvr_mutex_guard() { kvr_mutex_unlock(filename_, line_, mutex_); }
  kvr_mutex_guard(const kvr_mutex_guard &) = delete;
  kvr_mutex_guard &operator=(const kvr_mutex_guard &) = delete;

 private:
  const KVR_MUTEX *mutex_;
  const char *filename_;
  int line_;
};
// Forgets *mutex (it becomes the null handle); removes the set when this
// process has no mutex left. Returns 1.
int kvr_mutex_destroy(KVR_MUTEX *mutex);
