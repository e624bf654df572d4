// The allowed-server check of an accepted connection. Every element of the
// list is resolved anew for each connection; nothing is cached or shared.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "kvrcomms/comms.h"
#include "kvrcomms/tcp_internal.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"

// Decides whether the peer of a connection may talk to this process, by comparing its IPv4 address
// with each resolved element of a comma-separated list. An empty or null list accepts at once only
// if allow_if_empty is 1; otherwise it matches nobody and ends in the rejection. Both rejection
// messages go through the shared error text.
int kvr_tcp_check_security(kvr_sock_t *s, const char *ip_list, int allow_if_empty) {
  bool empty = ip_list == nullptr || *ip_list == '\0';
  if (allow_if_empty == 1 && empty) return SUCCEED;

  struct sockaddr_in peer {};
  socklen_t len = sizeof(peer);
  // An accepted record already carries its peer address, so the system call is needed only
  // otherwise.
  if (s->accepted == 1 && s->peer_len <= sizeof(peer)) {
    peer = s->peer;
  } else if (getpeername(s->socket, reinterpret_cast<sockaddr *>(&peer), &len) == -1) {
    kvr_set_tcp_strerror("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
    return FAIL;
  }
  char peer_ip[INET_ADDRSTRLEN];
  if (peer.sin_family != AF_INET || inet_ntop(AF_INET, &peer.sin_addr, peer_ip, sizeof(peer_ip)) == nullptr)
    return FAIL;

  if (!empty) {
    char work[2048];
    // The loop overwrites commas with terminators, so it needs a writable copy.
    kvr_strlcpy(work, ip_list, sizeof(work));
    for (char *host = work, *next; host != nullptr && *host != '\0'; host = next) {
      if ((next = strchr(host, ',')) != nullptr) *next++ = '\0';
      in_addr addr;
      if (kvr_tcp_resolve(host, &addr) && addr.s_addr == peer.sin_addr.s_addr) return SUCCEED;
    }
  }
  kvr_set_tcp_strerror("Connection from [%s] rejected. Allowed server is [%s].", peer_ip,
                       ip_list != nullptr ? ip_list : "");
  return FAIL;
}
