// Refusal lines of the listener's TLS decision (see peer.h) and the check of
// a plain request that turns out to be a handshake. Per process.
#include "kvrtls/peer.h"

#include <sys/socket.h>

#include "kvrcommon/codes.h"
#include "kvrcomms/address.h"
#include "kvrlog/log.h"
#include "kvrtls/tls.h"

int kvr_tls_refuse(kvr_sock_t *s, int level, const char *reason) {
  // The canonical text, as the Server check names peers: an IPv4-mapped
  // peer is its IPv4 address.
  char host[KVR_ADDR_TEXT_LEN] = "unknown";
  kvr_addr_t peer;
  if (kvr_addr_from_sockaddr(reinterpret_cast<const sockaddr *>(&s->peer), s->peer_len, &peer) == SUCCEED)
    kvr_addr_text(&peer, host, sizeof(host));
  kavrel_log(level, "Connection from [%s] refused: %s.", host, reason);
  return FAIL;
}

bool kvr_tls_refuse_unexpected_handshake(kvr_sock_t *s, const char *data) {
  if (static_cast<unsigned char>(data[0]) != KVR_TLS_HANDSHAKE_BYTE) return false;
  kvr_tls_refuse(s, LVL_WARN, "TLS is not allowed by PassiveEncryption");
  return true;
}
