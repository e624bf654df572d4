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

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (dir_ / "agent.conf").string();
    FILE *f = fopen(config_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    CONFIG_FILE = config_.c_str();
  }
  void TearDown() override {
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
  if (p == nullptr) return true;
  std::array<char, 512> line{};
  bool found = false;
  while (fgets(line.data(), line.size(), p) != nullptr) {
    char key[64];
    int listed;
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
  for (int i = 0; i < KVR_MUTEX_COUNT; i++) EXPECT_EQ(semaphore_value(i), 1) << "semaphore " << i;
  kvr_mutex_destroy(&log);
}

TEST_F(IpcTest, JoiningAKnownSetResetsNoSemaphore) {
  KVR_MUTEX log = KVR_MUTEX_NULL, disk = KVR_MUTEX_NULL;
  ASSERT_EQ(kvr_mutex_create_ext(&log, KVR_MUTEX_LOG, 1), 1);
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
  if (holder == 0) {
    kvr_mutex_lock(__FILE__, __LINE__, &cpu);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(semaphore_value(KVR_MUTEX_CPUSTATS), 0);
  kill(holder, SIGKILL);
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

TEST_F(IpcTest, LeftoverSegmentIsReplaced) {
  key_t key = kvr_ftok(config_.c_str(), 'l');
  ASSERT_NE(key, -1);
  int first = kvr_shmget(key, 4096);
  ASSERT_NE(first, -1);
  int second = kvr_shmget(key, 8192);
  ASSERT_NE(second, -1);
  EXPECT_NE(second, first);

  shmid_ds ds{};
  EXPECT_EQ(shmctl(first, IPC_STAT, &ds), -1);
  ASSERT_EQ(shmctl(second, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 8192u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

  ASSERT_EQ(shmctl(second, IPC_RMID, nullptr), 0);
  EXPECT_FALSE(ipcs_lists("-m", second));
  EXPECT_FALSE(ipcs_lists("-m", first));
}

}  // namespace
