// The allowed-server check of an accepted connection. Every element of the
// list is resolved anew for each connection; nothing is cached or shared.
// The peer is canonicalised first, so an IPv4 client arriving on a socket
// bound to :: is compared, and reported, as its IPv4 address.
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kvrcomms/address.h"
#include "kvrcomms/comms.h"
#include "kvrcomms/tcp_internal.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"

namespace {

// True when one of the addresses `host` resolves to (every one of the
// answer, both families) is the peer's.
bool host_matches(const char *host, const kvr_addr_t *peer) {
  kvr_addr_t addr;
  // Address texts need no resolver call.
  if (kvr_addr_parse(host, &addr) == SUCCEED) return kvr_addr_equal(&addr, peer);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *answer = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &answer) != 0) return false;
  bool found = false;
  for (const addrinfo *ai = answer; ai != nullptr && !found; ai = ai->ai_next)
    found = kvr_addr_from_sockaddr(ai->ai_addr, ai->ai_addrlen, &addr) == SUCCEED && kvr_addr_equal(&addr, peer);
  freeaddrinfo(answer);
  return found;
}

// True when the element, an address, a host name or a range, admits the peer.
bool element_matches(const char *element, const kvr_addr_t *peer) {
  if (strchr(element, '/') == nullptr) return host_matches(element, peer);
  kvr_range_t range;
  return kvr_range_parse(element, &range) == SUCCEED && kvr_range_match(&range, peer);
}

// Stores the canonical address of the connection's peer; FAIL with the
// error text set when it has none.
int peer_address(kvr_sock_t *s, kvr_addr_t *peer) {
  // accept() has stored the peer already.
  if (s->accepted == 1)
    return kvr_addr_from_sockaddr(reinterpret_cast<const sockaddr *>(&s->peer), s->peer_len, peer);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(s->socket, reinterpret_cast<sockaddr *>(&ss), &len) == -1) {
    kvr_set_tcp_strerror("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
    return FAIL;
  }
  return kvr_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), len, peer);
}

}  // namespace

int kvr_tcp_check_security(kvr_sock_t *s, const char *ip_list, int allow_if_empty) {
  bool empty = ip_list == nullptr || *ip_list == '\0';
  if (allow_if_empty == 1 && empty) return SUCCEED;

  kvr_addr_t peer;
  if (peer_address(s, &peer) != SUCCEED) return FAIL;
  if (!empty) {
    char work[2048];
    kvr_strlcpy(work, ip_list, sizeof(work));
    for (char *host = work, *next; host != nullptr && *host != '\0'; host = next) {
      if ((next = strchr(host, ',')) != nullptr) *next++ = '\0';
      if (element_matches(host, &peer)) return SUCCEED;
    }
  }
  char peer_ip[KVR_ADDR_TEXT_LEN];
  kvr_addr_text(&peer, peer_ip, sizeof(peer_ip));
  kvr_set_tcp_strerror("Connection from [%s] rejected. Allowed server is [%s].", peer_ip,
                       ip_list != nullptr ? ip_list : "");
  return FAIL;
}
