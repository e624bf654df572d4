// Telnet login-prompt probing for the telnet service check. The socket is
// non-blocking; each wait is short, and the connection's time-out, checked
// before every read and write, bounds a server that negotiates or talks for
// ever. Per process; nothing shared.
#include "kvrcomms/telnet.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"
#include "kvrcomms/tcp_internal.h"
#include "kvrlog/log.h"

namespace {

constexpr unsigned char CMD_IAC = 255;
constexpr unsigned char CMD_WILL = 251;
constexpr unsigned char CMD_WONT = 252;
constexpr unsigned char CMD_DO = 253;
constexpr unsigned char CMD_DONT = 254;
constexpr unsigned char OPT_SGA = 3;  // suppress go-ahead, the one option accepted
constexpr int WAIT_MS = 100;

// Reads one byte of a command, repeating reads that found nothing yet.
ssize_t read_command_byte(int socket_fd, unsigned char *c) {
  ssize_t rc;
  while ((rc = telnet_socket_read(socket_fd, c, 1)) == 0) {
  }
  return rc;
}

// The answer to WILL, WONT, DO or DONT: only suppress go-ahead is agreed to.
unsigned char negotiation_answer(unsigned char verb, unsigned char option) {
  switch (verb) {
    case CMD_WONT:
      return CMD_DONT;
    case CMD_DONT:
      return CMD_WONT;
    case CMD_DO:
      return option == OPT_SGA ? CMD_WILL : CMD_WONT;
    default:  // WILL
      return option == OPT_SGA ? CMD_DO : CMD_DONT;
  }
}

void store_byte(char *buf, size_t *buf_left, size_t *buf_offset, unsigned char c) {
  if (*buf_left == 0) return;
  buf[(*buf_offset)++] = static_cast<char>(c);
  (*buf_left)--;
}

// The collected text ends, trailing blanks aside, with the prompt's ':'.
bool ends_with_prompt(const char *buf, size_t len) {
  while (len > 0 && buf[len - 1] == ' ') len--;
  return len > 0 && buf[len - 1] == ':';
}

// Turns the telnet line ends CR LF and CR NUL into LF, for the log.
size_t convert_line_ends(char *buf, size_t len) {
  size_t out = 0;
  for (size_t i = 0; i < len; i++) {
    if (buf[i] == '\r' && i + 1 < len && (buf[i + 1] == '\n' || buf[i + 1] == '\0')) {
      buf[out++] = '\n';
      i++;
    } else {
      buf[out++] = buf[i];
    }
  }
  return out;
}

bool time_is_up() {
  if (!kvr_tcp_time_is_up()) return false;
  errno = ETIMEDOUT;
  return true;
}

}  // namespace

int telnet_waitsocket(int socket_fd, int mode) {
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(socket_fd, &fds);
  struct timeval tv {0, WAIT_MS * 1000};
  int rc = select(socket_fd + 1, mode == WAIT_READ ? &fds : nullptr, mode == WAIT_WRITE ? &fds : nullptr, nullptr,
                  &tv);
  if (rc == -1)
    kavrel_log(LVL_DEBUG, "%s() rc:%d errno:%d error:[%s]", __func__, rc, errno, kvr_strerror(errno));
  return rc;
}

ssize_t telnet_socket_read(int socket_fd, void *buf, size_t count) {
  while (!time_is_up()) {
    ssize_t rc = ::read(socket_fd, buf, count);
    if (rc > 0) return rc;
    if (rc == 0 || errno != EAGAIN) return -1;
    int ready = telnet_waitsocket(socket_fd, WAIT_READ);
    if (ready <= 0) return ready;
  }
  return -1;
}

ssize_t telnet_socket_write(int socket_fd, const void *buf, size_t count) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < count && !time_is_up()) {
    ssize_t rc = ::write(socket_fd, p + done, count - done);
    if (rc >= 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    if (errno != EAGAIN || telnet_waitsocket(socket_fd, WAIT_WRITE) == -1) return -1;
  }
  return done == count ? static_cast<ssize_t>(done) : -1;
}

ssize_t telnet_read(int socket_fd, char *buf, size_t *buf_left, size_t *buf_offset) {
  for (;;) {
    unsigned char c;
    ssize_t rc = telnet_socket_read(socket_fd, &c, 1);
    if (rc <= 0) return rc;
    if (c != CMD_IAC) {
      store_byte(buf, buf_left, buf_offset, c);
      continue;
    }
    unsigned char cmd;
    if ((rc = read_command_byte(socket_fd, &cmd)) <= 0) return rc;
    if (cmd == CMD_IAC) {
      store_byte(buf, buf_left, buf_offset, c);
    } else if (cmd >= CMD_WILL) {
      unsigned char option;
      if ((rc = read_command_byte(socket_fd, &option)) <= 0) return rc;
      const unsigned char reply[3] = {CMD_IAC, negotiation_answer(cmd, option), option};
      if (telnet_socket_write(socket_fd, reply, sizeof(reply)) == -1) return -1;
    }
  }
}

int telnet_test_login(int socket_fd) {
  static char buf[KVR_TELNET_PROMPT_LEN];
  size_t offset = 0;
  size_t left = sizeof(buf);
  int ret = FAIL;
  while (telnet_read(socket_fd, buf, &left, &offset) != -1) {
    if (ends_with_prompt(buf, offset)) {
      ret = SUCCEED;
      break;
    }
  }
  size_t shown = convert_line_ends(buf, offset);
  kavrel_log(LVL_DEBUG, "%s() login prompt:'%.*s'", __func__, static_cast<int>(shown), buf);
  return ret;
}
