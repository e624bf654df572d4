// One TLS connection over a kvr_sock_t: the listener's first-byte decision
// and handshake, the active side's handshake, and the layer that the
// record's sends and receives then go through. The socket does not block
// under TLS; every wait is a poll bounded by the record's armed time-out,
// so a peer that stalls holds the process at most that long. Every
// connection starts and ends with OpenSSL's error queue empty.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"
#include "kvrcomms/tcp_internal.h"
#include "kvrlog/log.h"
#include "kvrplatform/text.h"
#include "kvrtls/peer.h"
#include "kvrtls/tls.h"
#include "kvrtls_openssl/tls_internal.h"

namespace {

// Largest plain text of one TLS record: a frame's header and its data leave
// together in records this large, not as a small record of their own.
constexpr size_t kRecordMax = 16384;

SSL *ssl_of(kvr_sock_t *s) { return static_cast<SSL *>(s->io_data); }

// Waits until the socket is ready for what OpenSSL asked; false once the
// time-out ran out. A time-out that the call left pending runs from this
// first wait.
bool wait_ready(int fd, int want) {
  pollfd p{fd, static_cast<short>(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  kvr_tcp_timeout_arm();
  for (;;) {
    int left = kvr_tcp_time_left_ms();
    if (left == 0) return false;
    int n = poll(&p, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The reason of a failed step: the certificate check's verdict when that
// check failed the step, else OpenSSL's error, else the system's. The
// verdict alone is no proof: a handshake with the key that fails before any
// certificate is looked at reports the placeholder of a session never
// verified.
std::string failure(SSL *ssl, int err) {
  long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    ERR_clear_error();
    return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verdict);
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    return errno != 0 ? kvr_strerror(errno) : "the peer closed the connection";
  return kvr_tls_last_error("unknown reason");
}

// Runs one OpenSSL call until it completes: its result (> 0), 0 when the
// peer closed the TLS connection, or -1 with the error text set.
template <typename Call>
int run(kvr_sock_t *s, const char *step, Call call) {
  SSL *ssl = ssl_of(s);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = call(ssl);
    if (r > 0) return r;
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (wait_ready(s->socket, err)) continue;
      ERR_clear_error();
      kvr_set_tcp_strerror("TLS %s failed: timed out", step);
      return -1;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    kvr_set_tcp_strerror("TLS %s failed: %s", step, failure(ssl, err).c_str());
    return -1;
  }
}

ssize_t tls_read(kvr_sock_t *s, char *buf, size_t len) {
  size_t got = 0;
  int r = run(s, "read", [&](SSL *ssl) { return SSL_read_ex(ssl, buf, len, &got); });
  return r > 0 ? static_cast<ssize_t>(got) : r;
}

// A peer that refuses the connection once the handshake is over (under TLS
// 1.3, a server that rejects the client's certificate) sends an alert and
// closes. A write that then meets the reset would hide the peer's reason;
// the alert is still queued for reading, and names it.
void report_queued_alert(kvr_sock_t *s) {
  char byte;
  size_t got = 0;
  ERR_clear_error();
  if (SSL_read_ex(ssl_of(s), &byte, 1, &got) == 0 && ERR_peek_error() != 0)
    kvr_set_tcp_strerror("TLS write failed: %s", kvr_tls_last_error("unknown reason").c_str());
  ERR_clear_error();
}

int write_all(kvr_sock_t *s, const char *data, size_t len) {
  size_t done = 0;
  int r = run(s, "write", [&](SSL *ssl) { return SSL_write_ex(ssl, data, len, &done); });
  if (r == 0) kvr_set_tcp_strerror("TLS write failed: the peer closed the connection");
  if (r < 0 && (errno == ECONNRESET || errno == EPIPE)) report_queued_alert(s);
  return r > 0 ? SUCCEED : FAIL;
}

// Gathers the buffers into records of at most kRecordMax bytes.
int tls_write(kvr_sock_t *s, const iovec *iov, int count) {
  static char record[kRecordMax];
  size_t used = 0;
  for (int i = 0; i < count; i++) {
    const char *p = static_cast<const char *>(iov[i].iov_base);
    for (size_t left = iov[i].iov_len; left > 0;) {
      size_t n = std::min(left, sizeof(record) - used);
      memcpy(record + used, p, n);
      used += n, p += n, left -= n;
      if (used == sizeof(record)) {
        if (write_all(s, record, used) != SUCCEED) return FAIL;
        used = 0;
      }
    }
  }
  return used == 0 || write_all(s, record, used) == SUCCEED ? SUCCEED : FAIL;
}

// A handshake's buffers and key exchange come to a few hundred KiB of heap
// that the allocator would keep for the next one in each worker; handed back
// after every TLS connection, they cost a system call beside a handshake's
// milliseconds.
void release_memory() { malloc_trim(0); }

// Sends the close alert once, without waiting for the peer's, and frees
// the connection; the record's socket stays for its owner to close.
void tls_close(kvr_sock_t *s) {
  SSL *ssl = ssl_of(s);
  if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0 && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  s->io = nullptr;
  s->io_data = nullptr;
  release_memory();
}

constexpr kvr_sock_io_t kTlsIo{tls_read, tls_write, tls_close};

// Makes a TLS connection of the side's context on the record's socket and
// runs the handshake. SUCCEED with the layer installed, or FAIL with the
// reason in the error text and nothing of TLS left on the record.
int handshake(kvr_sock_t *s, bool server, const char *host) {
  ERR_clear_error();
  SSL_CTX *ctx = kvr_tls_ctx(server);
  ssl_ptr ssl(ctx != nullptr ? SSL_new(ctx) : nullptr);
  if (!ssl || SSL_set_fd(ssl.get(), s->socket) != 1) {
    kvr_set_tcp_strerror("TLS setup failed: %s", kvr_tls_last_error("no context").c_str());
    return FAIL;
  }
  const tls_config_t &c = kvr_tls_config();
  if (!server && (c.active & KVR_TLS_CERT) != 0 && c.peer_name.empty()) SSL_set1_host(ssl.get(), host);
  // Each flight leaves at once: with Nagle's algorithm the client's last
  // handshake flight, the request, the answer and the close alert would each
  // wait for the peer's delayed acknowledgement of the one before.
  int on = 1;
  setsockopt(s->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  int flags = fcntl(s->socket, F_GETFL);
  if (flags == -1 || fcntl(s->socket, F_SETFL, flags | O_NONBLOCK) == -1) {
    kvr_set_tcp_strerror("TLS setup failed: %s", kvr_strerror(errno));
    return FAIL;
  }
  s->io_data = ssl.release();
  int r = run(s, "handshake", [server](SSL *conn) { return server ? SSL_accept(conn) : SSL_connect(conn); });
  if (r <= 0) {
    if (r == 0) kvr_set_tcp_strerror("TLS handshake failed: the peer closed the connection");
    // A handshake that did not finish sends no close alert.
    tls_close(s);
    return FAIL;
  }
  s->io = &kTlsIo;
  return SUCCEED;
}

// Waits for the first byte of an accepted connection and reads it without
// taking it: 1 with *byte set, 0 when the peer closed or sent nothing in
// time, -1 on an error.
int peek_first(kvr_sock_t *s, unsigned char *byte) {
  if (!wait_ready(s->socket, SSL_ERROR_WANT_READ)) return 0;
  ssize_t n = kvr_no_eintr([&] { return recv(s->socket, byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  return n > 0 ? 1 : static_cast<int>(n);
}

int accept_armed(kvr_sock_t *s) {
  unsigned passive = kvr_tls_config().passive;
  unsigned char first;
  int got = peek_first(s, &first);
  // Nothing to decide on, as a plain request that never came: today's quiet
  // debug line, not a warning that any host in Server could flood.
  if (got <= 0)
    return kvr_tls_refuse(s, LVL_DEBUG, got == 0 ? "no request within Timeout" : kvr_strerror(errno));
  switch (kvr_tls_decide(first, passive)) {
    case TLS_SERVE_PLAIN:
      return SUCCEED;
    case TLS_HANDSHAKE:
      return handshake(s, true, nullptr) == SUCCEED ? SUCCEED : kvr_tls_refuse(s, LVL_WARN, kvr_tcp_strerror());
    case TLS_REFUSE_PLAIN:
      return kvr_tls_refuse(s, LVL_WARN, "plain text is not allowed by PassiveEncryption");
    case TLS_REFUSE_HANDSHAKE:
      break;
  }
  return kvr_tls_refuse(s, LVL_WARN, "TLS is not allowed by PassiveEncryption");
}

}  // namespace

tls_decision_t kvr_tls_decide(unsigned char first, unsigned modes) {
  if (first != KVR_TLS_HANDSHAKE_BYTE) return (modes & KVR_TLS_NONE) != 0 ? TLS_SERVE_PLAIN : TLS_REFUSE_PLAIN;
  return (modes & (KVR_TLS_PSK | KVR_TLS_CERT)) != 0 ? TLS_HANDSHAKE : TLS_REFUSE_HANDSHAKE;
}

int kvr_tls_openssl_accept(kvr_sock_t *s, int timeout) {
  if (kvr_tls_config().passive == KVR_TLS_NONE) return SUCCEED;
  kvr_tcp_timeout_set(s, timeout);
  int ret = accept_armed(s);
  kvr_tcp_timeout_cleanup(s);
  return ret;
}

int kvr_tls_openssl_handshake(kvr_sock_t *s, const char *host) {
  if (kvr_tls_config().active == KVR_TLS_NONE) return SUCCEED;
  return handshake(s, false, host);
}
