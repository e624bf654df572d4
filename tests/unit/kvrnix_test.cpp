// Tests of the agent's semaphore mutexes and shared memory segments on real
// System V objects. Every test derives its keys from a configuration file of
// its own, so parallel runs never meet each other's objects.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "kvrcommon/settings.h"
#include "kvrnix/ipc.h"
#include "kvrmutex/mutexs.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The fixture gives each test a private configuration path and removes the semaphore set that the
// test's own process leaves behind. Member order matters: dir_ refers into tmp_, so tmp_ has to be
// constructed before it and destroyed after it.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (dir_ / "agent.conf").string();
    // An empty file is enough, since ftok builds its key from the identity of an existing file and
    // not from its contents.
    FILE *f = fopen(config_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // CONFIG_FILE borrows the buffer of config_, so the string must stay unmodified until TearDown
    // clears the pointer.
    CONFIG_FILE = config_.c_str();
  }
  void TearDown() override {
    // System V sets outlive their process, so a test that stops at a failed ASSERT would otherwise
    // leak its set.
    if (KVR_SEM_LIST_ID != -1) semctl(KVR_SEM_LIST_ID, 0, IPC_RMID);
    KVR_SEM_LIST_ID = -1;
    CONFIG_FILE = nullptr;
  }

  temp_dir tmp_;
  const fs::path &dir_ = tmp_.path();
  std::string config_;
};

bool set_exists(int id) {
  semid_ds ds{};
  return semctl(id, 0, IPC_STAT, &ds) == 0;
}

int semaphore_value(int num) { return semctl(KVR_SEM_LIST_ID, num, GETVAL); }

// True when `ipcs` lists an object of the kind ("-s" or "-m") with `id`.
bool ipcs_lists(const char *kind, int id) {
  std::string cmd = std::string("ipcs ") + kind;
  FILE *p = popen(cmd.c_str(), "r");
  // A failed popen counts as listed, so a check that an object is gone fails instead of passing
  // unproved.
  if (p == nullptr) return true;
  std::array<char, 512> line{};
  bool found = false;
  while (fgets(line.data(), line.size(), p) != nullptr) {
    char key[64];
    int listed;
    // Heading lines drop out here because their second word is not a number. The width 63 leaves
    // room for the terminator in key.
    if (sscanf(line.data(), "%63s %d", key, &listed) == 2 && listed == id) found = true;
  }
  pclose(p);
  return found;
}

TEST_F(IpcTest, LeftoverSetIsReplacedWithFreeSemaphores) {
  // An earlier run that crashed holding mutex 8 leaves its set behind.
  int leftover = run_in_child([] {
    KVR_MUTEX m = KVR_MUTEX_NULL;
    if (kvr_mutex_create_ext(&m, KVR_MUTEX_CPUSTATS, 1) != 1) return -1;
    // SETVAL leaves no undo record, so the zero survives the child's exit, as a semaphore stuck in
    // the locked state would. The child also skips the destroy call, which keeps the set alive.
    semctl(KVR_SEM_LIST_ID, KVR_MUTEX_CPUSTATS, SETVAL, 0);
    return KVR_SEM_LIST_ID;
  });
  ASSERT_NE(leftover, -1);
  ASSERT_TRUE(set_exists(leftover));

  KVR_MUTEX log = KVR_MUTEX_NULL;
  ASSERT_EQ(kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1), 1);
  EXPECT_EQ(log, KVR_MUTEX_LOG);
  EXPECT_NE(KVR_SEM_LIST_ID, leftover);
  EXPECT_FALSE(set_exists(leftover));
  // All semaphores are checked, not just the requested one, because the leftover had a different
  // one at 0.
  for (int i = 0; i < KVR_MUTEX_COUNT; i++) EXPECT_EQ(semaphore_value(i), 1) << "semaphore " << i;
  kvr_mutex_destroy(&log);
}

// The key of the set `id`, or -1 when it is gone.
key_t set_key(int id) {
  semid_ds ds{};
  return semctl(id, 0, IPC_STAT, &ds) == 0 ? ds.sem_perm.__key : -1;
}

// Another agent's processes under the key `key`: a main process that made
// the set and one worker that took and released the log's mutex after it,
// so that the worker is the last operator of semaphore 0 and the main
// process of all the others. Each of them keeps running or ends; an ended
// worker is collected by the main process, an ended main process is left a
// zombie until end() collects it.
class other_agent {
 public:
  other_agent(key_t key, bool main_runs, bool worker_runs) : key_(key) {
    int report[2];
    if (pipe(report) != 0) return;
    main_ = fork();
    if (main_ == 0) {
      close(report[0]);
      _exit(run_main(report[1], main_runs, worker_runs));
    }
    close(report[1]);
    if (read(report[0], &worker_, sizeof(worker_)) != sizeof(worker_) ||
        read(report[0], &set_, sizeof(set_)) != sizeof(set_))
      set_ = -1;
    close(report[0]);
    // Waits for the end without collecting it: the process stays a zombie.
    siginfo_t info{};
    if (!main_runs) waitid(P_PID, static_cast<id_t>(main_), &info, WEXITED | WNOWAIT);
  }
  ~other_agent() { end(); }
  other_agent(const other_agent &) = delete;
  other_agent &operator=(const other_agent &) = delete;

  int set() const { return set_; }
  // Stops what still runs, collects the main process and removes its set
  // when that is still there.
  void end() {
    if (worker_ > 0) kill(worker_, SIGKILL);
    if (main_ > 0) {
      kill(main_, SIGKILL);
      waitpid(main_, nullptr, 0);
    }
    if (set_ != -1 && set_key(set_) == key_) semctl(set_, 0, IPC_RMID);
    worker_ = main_ = 0;
    set_ = -1;
  }

 private:
  static int run_main(int report, bool main_runs, bool worker_runs) {
    KVR_MUTEX log = KVR_MUTEX_NULL;
    if (kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1) != 1) return 1;
    int done[2];
    if (pipe(done) != 0) return 1;
    pid_t worker = fork();
    if (worker == 0) {
      kvr_mutex_lock(__FILE__, __LINE__, &log);
      kvr_mutex_unlock(__FILE__, __LINE__, &log);
      if (!worker_runs) _exit(0);
      char c = 'x';
      if (write(done[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    if (worker_runs) {
      char c;
      if (read(done[0], &c, 1) != 1) return 1;
    } else {
      waitpid(worker, nullptr, 0);
    }
    if (write(report, &worker, sizeof(worker)) != sizeof(worker) ||
        write(report, &KVR_SEM_LIST_ID, sizeof(KVR_SEM_LIST_ID)) != sizeof(KVR_SEM_LIST_ID))
      return 1;
    if (main_runs) pause();
    return 0;
  }

  key_t key_;
  pid_t main_ = 0;
  pid_t worker_ = 0;
  int set_ = -1;
};

// A set under the agent's key belongs to a crashed run only when no process
// that operated on it runs; a zombie has ended. One that another agent still
// uses stays as it is, and the new set is a private one, removed at the end
// like any other.
TEST_F(IpcTest, SetUnderTheSameKeyIsReplacedOnlyWhenItsProcessesEnded) {
  struct family_case {
    const char *what;
    bool main_runs, worker_runs, kept;
  };
  constexpr family_case cases[] = {
      {"main process runs, its last operator on mutex 0 ended", true, false, true},
      {"only a worker runs", false, true, true},
      {"all ended, the main process a zombie not yet collected", false, false, false},
  };
  key_t key = ftok(config_.c_str(), KVR_SEM_PROJECT_ID);
  ASSERT_NE(key, -1);
  for (const family_case &c : cases) {
    SCOPED_TRACE(c.what);
    other_agent other(key, c.main_runs, c.worker_runs);
    ASSERT_NE(other.set(), -1);
    ASSERT_EQ(set_key(other.set()), key);

    KVR_MUTEX log = KVR_MUTEX_NULL;
    ASSERT_EQ(kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1), 1);
    int mine = KVR_SEM_LIST_ID;
    EXPECT_NE(mine, other.set());
    EXPECT_EQ(set_exists(other.set()), c.kept);
    EXPECT_EQ(set_key(mine), c.kept ? IPC_PRIVATE : key);
    kvr_mutex_lock(__FILE__, __LINE__, &log);
    kvr_mutex_unlock(__FILE__, __LINE__, &log);

    kvr_mutex_destroy(&log);
    EXPECT_FALSE(set_exists(mine));
    EXPECT_EQ(set_exists(other.set()), c.kept);
  }
}

// Pids repeat from run to run (as in a container): a set last operated on
// under this process's own pid is an earlier run's leftover.
TEST_F(IpcTest, SetOfAnEarlierRunUnderThisProcesssPidIsReplaced) {
  key_t key = ftok(config_.c_str(), KVR_SEM_PROJECT_ID);
  ASSERT_NE(key, -1);
  int earlier = semget(key, KVR_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(earlier, -1);
  for (int i = 0; i < KVR_MUTEX_COUNT; i++) ASSERT_EQ(semctl(earlier, i, SETVAL, 1), 0);
  ASSERT_EQ(semctl(earlier, 0, GETPID), getpid());

  KVR_MUTEX log = KVR_MUTEX_NULL;
  ASSERT_EQ(kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1), 1);
  EXPECT_FALSE(set_exists(earlier));
  EXPECT_EQ(set_key(KVR_SEM_LIST_ID), key);
  if (set_exists(earlier)) semctl(earlier, 0, IPC_RMID);
  kvr_mutex_destroy(&log);
}

TEST_F(IpcTest, JoiningAKnownSetResetsNoSemaphore) {
  KVR_MUTEX log = KVR_MUTEX_NULL, disk = KVR_MUTEX_NULL;
  ASSERT_EQ(kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1), 1);
  // Holding the log mutex makes a reset visible: if the second create initialised the set again,
  // the value would read 1 instead of 0.
  kvr_mutex_lock(__FILE__, __LINE__, &log);
  ASSERT_EQ(kvr_mutex_create_ext(&disk, KVR_MUTEX_DISKSTATS, 1), 1);
  EXPECT_EQ(semaphore_value(KVR_MUTEX_LOG), 0);
  kvr_mutex_unlock(__FILE__, __LINE__, &log);
  EXPECT_EQ(semaphore_value(KVR_MUTEX_LOG), 1);
  kvr_mutex_destroy(&disk);
  kvr_mutex_destroy(&log);
}

TEST_F(IpcTest, NullHandleLocksNothing) {
  // No set exists: any real semaphore operation would fail and end the test.
  KVR_MUTEX none = KVR_MUTEX_NULL;
  kvr_mutex_lock(__FILE__, __LINE__, &none);
  // A second lock in a row would block on a real mutex with value 1, so returning from it shows
  // that nothing was taken.
  kvr_mutex_lock(__FILE__, __LINE__, &none);
  kvr_mutex_unlock(__FILE__, __LINE__, &none);
  EXPECT_EQ(kvr_mutex_destroy(&none), 1);
  EXPECT_EQ(none, KVR_MUTEX_NULL);
  EXPECT_EQ(KVR_SEM_LIST_ID, -1);
}

TEST_F(IpcTest, KilledHolderLeavesMutexFree) {
  KVR_MUTEX cpu = KVR_MUTEX_NULL;
  ASSERT_EQ(kvr_mutex_create_ext(&cpu, KVR_MUTEX_CPUSTATS, 1), 1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  // The child leaves through _exit or the signal, so it does not run the fixture's TearDown, which
  // would remove the set the parent still examines.
  if (holder == 0) {
    kvr_mutex_lock(__FILE__, __LINE__, &cpu);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  // This read blocks until the child has written its byte, which it does after locking, so the
  // value 0 below is not a race.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(semaphore_value(KVR_MUTEX_CPUSTATS), 0);
  kill(holder, SIGKILL);
  // The kernel applies semaphore undo while the process exits. Waiting for the child first ensures
  // that the value has returned from 0 to 1 before it is read.
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(semaphore_value(KVR_MUTEX_CPUSTATS), 1);
  kvr_mutex_lock(__FILE__, __LINE__, &cpu);
  kvr_mutex_unlock(__FILE__, __LINE__, &cpu);
  close(ready[0]);
  close(ready[1]);
  kvr_mutex_destroy(&cpu);
}

TEST_F(IpcTest, LastDestroyRemovesTheSet) {
  KVR_MUTEX log = KVR_MUTEX_NULL, disk = KVR_MUTEX_NULL;
  ASSERT_EQ(kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1), 1);
  ASSERT_EQ(kvr_mutex_create_ext(&disk, KVR_MUTEX_DISKSTATS, 1), 1);
  int id = KVR_SEM_LIST_ID;
  EXPECT_TRUE(ipcs_lists("-s", id));

  // Destroying sets the handle to KVR_MUTEX_NULL, which turns a repeated call into the null case
  // while disk still holds the set.
  EXPECT_EQ(kvr_mutex_destroy(&log), 1);
  EXPECT_EQ(log, KVR_MUTEX_NULL);
  EXPECT_TRUE(set_exists(id));
  // A second destruction of the same handle must not release the set early.
  kvr_mutex_destroy(&log);
  EXPECT_TRUE(set_exists(id));

  kvr_mutex_destroy(&disk);
  EXPECT_FALSE(set_exists(id));
  EXPECT_FALSE(ipcs_lists("-s", id));
  EXPECT_EQ(KVR_SEM_LIST_ID, -1);
}

TEST_F(IpcTest, KeyFromCurrentDirectoryWhenPathHasNone) {
  std::string missing = (dir_ / "missing.conf").string();
  std::string work = dir_.string();
  // Capture starts before the fork so that the child inherits the redirected descriptor and its
  // message reaches this process.
  testing::internal::CaptureStderr();
  // The fallback key comes from ".", so the child works in a directory of
  // this test alone.
  int created = run_in_child([&] {
    if (chdir(work.c_str()) != 0) return -1;
    CONFIG_FILE = missing.c_str();
    KVR_MUTEX m = KVR_MUTEX_NULL;
    int rc = kvr_mutex_create_ext(&m, KVR_MUTEX_LOG, 1);
    kvr_mutex_destroy(&m);
    return rc;
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(created, 1);
  // The number in brackets is errno, and 2 is ENOENT for the missing path.
  EXPECT_NE(err.find("cannot create IPC key for path '" + missing + "', try to create for path '.': [2] "),
            std::string::npos)
      << err;
}

TEST_F(IpcTest, FtokReportsPathAndId) {
  std::string missing = (dir_ / "none").string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(kvr_ftok(missing.c_str(), 'l'), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot create IPC key for path [" + missing + "] id [l]: [2] "), std::string::npos) << err;
  EXPECT_NE(kvr_ftok(config_.c_str(), 'l'), -1);
}

// A segment found under the agent's key is replaced only when its creator
// has ended and no process has it attached; otherwise it stays, and the new
// segment is a private one. A creator of this process's own pid was an
// earlier run that had it.
TEST_F(IpcTest, SegmentUnderTheSameKeyIsReplacedOnlyWhenNoProcessUsesIt) {
  enum class creator { ended, runs, this_process };
  struct segment_case {
    const char *what;
    creator made_by;
    bool attached, kept;
  };
  constexpr segment_case cases[] = {
      {"a crashed run's leftover", creator::ended, false, false},
      {"its creator ended, a running process has it attached", creator::ended, true, true},
      {"its creator runs and has not attached it yet", creator::runs, false, true},
      {"made by an earlier run of this process's pid", creator::this_process, false, false},
  };
  key_t key = kvr_ftok(config_.c_str(), 'l');
  ASSERT_NE(key, -1);
  for (const segment_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [key] { return shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600); };
    pid_t maker = 0;
    int found = c.made_by == creator::this_process ? make()
                : c.made_by == creator::runs       ? run_in_child(make, &maker)
                                                   : run_in_child(make);
    ASSERT_NE(found, -1);
    void *addr = c.attached ? shmat(found, nullptr, 0) : nullptr;
    ASSERT_NE(addr, reinterpret_cast<void *>(-1));

    int mine = kvr_shmget(key, 8192);
    ASSERT_NE(mine, -1);
    EXPECT_NE(mine, found);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(mine, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 8192u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.__key, c.kept ? IPC_PRIVATE : key);
    EXPECT_EQ(shmctl(found, IPC_STAT, &ds) == 0, c.kept);

    if (addr != nullptr) shmdt(addr);
    if (maker > 0) {
      kill(maker, SIGKILL);
      waitpid(maker, nullptr, 0);
    }
    shmctl(found, IPC_RMID, nullptr);
    ASSERT_EQ(shmctl(mine, IPC_RMID, nullptr), 0);
    EXPECT_FALSE(ipcs_lists("-m", mine));
    EXPECT_FALSE(ipcs_lists("-m", found));
  }
}

}  // namespace
