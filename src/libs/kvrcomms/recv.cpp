// Receiving one message, framed or unframed, into the record's static buffer
// and, for longer messages, its dynamic buffer. Per process; nothing shared.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "kvrcomms/comms.h"
#include "kvrcomms/tcp_internal.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr size_t kStatDataMax = KVR_STAT_BUF_LEN - 1;
constexpr size_t kDynInitialLen = 16384;
constexpr char kReqOpen[] = "<req>";
constexpr char kReqClose[] = "</req>";
constexpr size_t kReqCloseWindow = 10;

// One read. While the time-out is pending it must not wait: it takes what
// has arrived, and the alarm is armed before a read that may wait.
ssize_t read_some(int fd, char *buf, size_t len) {
  if (kvr_tcp_timeout_pending()) {
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    kvr_tcp_timeout_arm();
  }
  return ::read(fd, buf, len);
}

// One read, not retried on EINTR: the alarm's interruption is the time-out.
// An alarm that rang between two reads interrupted none, and the next read
// would wait without limit: a time-out already run out is an interruption.
// A connection with a layer (TLS) reads through it.
ssize_t tcp_read(kvr_sock_t *s, char *buf, size_t len) {
  if (s->io != nullptr) return s->io->read(s, buf, len);
  ssize_t n = -1;
  if (kvr_tcp_time_is_up())
    errno = EINTR;
  else
    n = read_some(s->socket, buf, len);
  if (n == -1) kvr_set_tcp_strerror("KVR_TCP_READ() failed: %s", strerror_from_system(errno));
  return n;
}

// Whether an unframed message that has just paused (a short read) is
// complete: yes, unless it is a "<req>" one still waiting for its "</req>".
bool text_complete(const char *data, size_t len) {
  if (strncmp(data, kReqOpen, sizeof(kReqOpen) - 1) != 0) return true;
  size_t from = len > kReqCloseWindow ? len - kReqCloseWindow : 0;
  return strstr(data + from, kReqClose) != nullptr;
}

// Reads the 8 length bytes of a framed message; false when the connection
// fails or closes before all of them arrived.
bool read_length(kvr_sock_t *s, uint64_t *length) {
  unsigned char buf[KVR_TCP_LENGTH_LEN];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = tcp_read(s, reinterpret_cast<char *>(buf) + got, sizeof(buf) - got);
    if (n == -1) return false;
    if (n == 0) {
      kvr_set_tcp_strerror("KVR_TCP_READ() failed: connection closed within the message length");
      return false;
    }
    got += static_cast<size_t>(n);
  }
  uint64_t le;
  memcpy(&le, buf, sizeof(le));
  *length = kvr_letoh_uint64(le);
  return true;
}

struct recv_state_t {
  size_t offset;       // data bytes stored so far
  uint64_t expected;   // announced length, or the unframed limit
  bool to_eof;
  bool complete;
};

// Fills buf_stat up to its 2047 data bytes; false on a read error.
bool fill_static(kvr_sock_t *s, recv_state_t *st) {
  while (!st->complete && st->offset < st->expected && st->offset < kStatDataMax) {
    size_t room = kStatDataMax - st->offset;
    ssize_t n = tcp_read(s, s->buf_stat + st->offset, room);
    if (n == -1) return false;
    st->offset += static_cast<size_t>(n);
    s->buf_stat[st->offset] = '\0';
    if (n == 0)
      st->complete = true;
    else if (!st->to_eof && static_cast<size_t>(n) < room)
      st->complete = text_complete(s->buf_stat, st->offset);
  }
  return true;
}

// Continues a message that filled buf_stat in buf_dyn; false on a read error.
bool fill_dynamic(kvr_sock_t *s, recv_state_t *st) {
  size_t alloc_len = kDynInitialLen;
  s->buf_type = KVR_BUF_TYPE_DYN;
  s->buf_dyn = static_cast<char *>(kvr_malloc(nullptr, alloc_len));
  memcpy(s->buf_dyn, s->buf_stat, KVR_STAT_BUF_LEN);
  while (st->offset < st->expected) {
    ssize_t n = tcp_read(s, s->buf_stat, KVR_STAT_BUF_LEN);
    if (n == -1) return false;
    if (n == 0) break;
    kvr_strncpy_alloc(&s->buf_dyn, &alloc_len, &st->offset, s->buf_stat, static_cast<size_t>(n));
    if (!st->to_eof && n <= static_cast<ssize_t>(KVR_STAT_BUF_LEN) - 2 &&
        text_complete(s->buf_dyn, st->offset))
      break;
  }
  return true;
}

// The receive proper; the caller arms and disarms the time-out.
ssize_t recv_message(kvr_sock_t *s, char **data, unsigned char flags) {
  recv_state_t st{0, KVR_MAX_UNFRAMED_DATA_SIZE, (flags & KVR_TCP_TO_EOF) != 0, false};
  ssize_t n = tcp_read(s, s->buf_stat, KVR_TCP_HEADER_LEN);
  if (n == -1) return FAIL;
  bool framed = n == static_cast<ssize_t>(KVR_TCP_HEADER_LEN) &&
                memcmp(s->buf_stat, KVR_TCP_HEADER, KVR_TCP_HEADER_LEN) == 0;
  if (framed) {
    if (!read_length(s, &st.expected)) return FAIL;
    if (st.expected > KVR_MAX_RECV_DATA_SIZE) {
      kavrel_log(LVL_WARN, "Message size %llu exceeds the maximum size %llu bytes. Message ignored.",
                 static_cast<unsigned long long>(st.expected),
                 static_cast<unsigned long long>(KVR_MAX_RECV_DATA_SIZE));
      return FAIL;
    }
    st.to_eof = true;
  } else {
    st.offset = static_cast<size_t>(n);
    if (st.to_eof)
      st.complete = n == 0;
    else
      st.complete = n < static_cast<ssize_t>(KVR_TCP_HEADER_LEN);
  }
  s->buf_stat[st.offset] = '\0';
  if (st.offset > 0 && s->buf_stat[st.offset - 1] == '\n') st.complete = true;

  if (!fill_static(s, &st)) return FAIL;
  if (st.offset >= kStatDataMax && !st.complete) {
    if (!fill_dynamic(s, &st)) return FAIL;
    *data = s->buf_dyn;
  }
  return static_cast<ssize_t>(st.offset + (framed ? KVR_TCP_HEADER_LEN : 0));
}

}  // namespace

ssize_t kvr_tcp_recv_ext(kvr_sock_t *s, char **data, unsigned char flags, int timeout) {
  kvr_tcp_timeout_begin(s, timeout);
  kvr_free(s->buf_dyn);
  s->buf_type = KVR_BUF_TYPE_STAT;
  *data = s->buf_stat;
  ssize_t ret = recv_message(s, data, flags);
  // Disarmed on every path, so that a stale alarm cannot cut a later call.
  kvr_tcp_timeout_end(s, timeout);
  return ret;
}

void kvr_tcp_free(kvr_sock_t *s) { kvr_free(s->buf_dyn); }
