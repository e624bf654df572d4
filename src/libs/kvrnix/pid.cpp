// Pid file creation and locking. The lock is a whole-file fcntl write lock,
// which the system releases when the holding process ends.
#include "kvrnix/pid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/str.h"

namespace {

FILE *fpid = nullptr;
int fdpid = -1;

// Takes (F_WRLCK) or releases (F_UNLCK) the whole-file lock without waiting.
int pid_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &fl);
}

}  // namespace

int create_pid_file(const char *pidfile) {
  struct stat st;
  if (stat(pidfile, &st) == 0) {
    FILE *f = fopen(pidfile, "ae");
    if (f == nullptr) {
      kvr_error("cannot open PID file [%s]: %s", pidfile, kvr_strerror(errno));
      return FAIL;
    }
    if (pid_lock(fileno(f), F_WRLCK) == -1) {
      int saved = errno;
      fclose(f);
      kvr_error("Is this process already running? Could not lock PID file [%s]: %s", pidfile, kvr_strerror(saved));
      return FAIL;
    }
    fclose(f);
  }
  if ((fpid = fopen(pidfile, "we")) == nullptr) {
    kvr_error("cannot create PID file [%s]: %s", pidfile, kvr_strerror(errno));
    return FAIL;
  }
  fdpid = fileno(fpid);
  pid_lock(fdpid, F_WRLCK);
  fprintf(fpid, "%li", static_cast<long>(getpid()));
  fflush(fpid);
  return SUCCEED;
}

void drop_pid_file(const char *pidfile) {
  if (fdpid != -1) pid_lock(fdpid, F_UNLCK);
  if (fpid != nullptr) fclose(fpid);
  fpid = nullptr;
  fdpid = -1;
  unlink(pidfile);
}
