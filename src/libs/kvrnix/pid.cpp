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

// Opens the pid file for writing without truncating it, refusing a symbolic
// link and anything but a regular file: an agent run as root must not
// truncate or lock whatever a link planted at this path names. Returns the
// descriptor, or -1 after a kvr_error line.
int open_pid_file(const char *pidfile) {
  // O_RDWR and O_NONBLOCK: a FIFO planted at the path opens at once, without
  // a reader, and is then refused as not a regular file.
  int fd = open(pidfile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd == -1) {
    int saved = errno;
    struct stat st;
    if (saved == ELOOP)
      kvr_error("cannot open PID file [%s]: %s", pidfile, "it is a symbolic link");
    else if (lstat(pidfile, &st) == 0)
      kvr_error("cannot open PID file [%s]: %s", pidfile, kvr_strerror(saved));
    else  // there was no file: making it failed (a missing folder, say)
      kvr_error("cannot create PID file [%s]: %s", pidfile, kvr_strerror(saved));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    kvr_error("cannot open PID file [%s]: %s", pidfile, "it is not a regular file");
    return -1;
  }
  return fd;
}

}  // namespace

int create_pid_file(const char *pidfile) {
  int fd = open_pid_file(pidfile);
  if (fd == -1) return FAIL;
  // The lock is taken before the file is emptied, so that a running agent's
  // pid file keeps its content.
  if (pid_lock(fd, F_WRLCK) == -1) {
    int saved = errno;
    close(fd);
    kvr_error("Is this process already running? Could not lock PID file [%s]: %s", pidfile, kvr_strerror(saved));
    return FAIL;
  }
  if (ftruncate(fd, 0) != 0 || (fpid = fdopen(fd, "w")) == nullptr) {
    kvr_error("cannot create PID file [%s]: %s", pidfile, kvr_strerror(errno));
    close(fd);
    return FAIL;
  }
  fdpid = fd;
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
