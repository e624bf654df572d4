// The start report (see start_report.h). The pipe is a stream socket pair: a
// write to a foreground process that has gone (interrupted from the
// terminal) then fails with EPIPE instead of raising SIGPIPE in a daemon
// that has no handler for it yet. The daemon's messages travel as text; the
// end of the start is a zero byte followed by the status byte.
#include "kvrsys/start_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/str.h"
#include "kvrplatform/text.h"

namespace {

constexpr char kEndOfStart = '\0';
constexpr int kStatusUnreported = 255;

// Foreground: both ends until the fork; daemon: the write end in ends[1].
int ends[2] = {-1, -1};

void close_end(int &fd) {
  if (fd != -1) close(fd);
  fd = -1;
}

void send_all(const char *data, size_t len) {
  while (len > 0 && ends[1] != -1) {
    ssize_t n = kvr_no_eintr([&] { return send(ends[1], data, len, MSG_NOSIGNAL); });
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void copy_line(const char *line, size_t len) { send_all(line, len); }

// Registered with atexit: an exit of the daemon before its workers started.
void report_unfinished_start() { kvr_start_report_done(kStatusUnreported); }

}  // namespace

int kvr_start_report_open() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1) {
    kvr_error("cannot create the start report pipe: %s", kvr_strerror(errno));
    return FAIL;
  }
  return SUCCEED;
}

int kvr_start_report_wait() {
  close_end(ends[1]);
  char buf[4096];
  bool end_seen = false;
  for (;;) {
    ssize_t n = kvr_no_eintr([&] { return read(ends[0], buf, sizeof(buf)); });
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (end_seen) {
        close_end(ends[0]);
        return static_cast<unsigned char>(buf[i]);
      }
      if (buf[i] == kEndOfStart)
        end_seen = true;
      else
        fputc(buf[i], stderr);
    }
  }
  close_end(ends[0]);
  kvr_error("the daemon ended before it started its workers");
  return kStatusUnreported;
}

void kvr_start_report_attach() {
  close_end(ends[0]);
  kvr_set_error_sink(copy_line);
  atexit(report_unfinished_start);
}

void kvr_start_report_done(int status) {
  if (ends[1] == -1) return;
  kvr_set_error_sink(nullptr);
  const char record[2] = {kEndOfStart, static_cast<char>(status)};
  send_all(record, sizeof(record));
  close_end(ends[1]);
}

void kvr_start_report_drop() {
  kvr_set_error_sink(nullptr);
  close_end(ends[0]);
  close_end(ends[1]);
}
