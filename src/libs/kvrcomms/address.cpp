// Address text, ranges and peer canonicalisation for both families (see
// address.h). Nothing is kept; the only lookup is the interface index of
// a link-local address's zone.
#include "kvrcomms/address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Stores a 16-byte IPv6 address, as the IPv4 address it carries when it is
// an IPv4-mapped one.
void set_ip6(const in6_addr *in, kvr_addr_t *addr) {
  if (memcmp(in->s6_addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    addr->family = AF_INET;
    memset(addr->bytes, 0, sizeof(addr->bytes));
    memcpy(addr->bytes, in->s6_addr + sizeof(kMappedPrefix), 4);
    return;
  }
  addr->family = AF_INET6;
  memcpy(addr->bytes, in->s6_addr, sizeof(addr->bytes));
}

void set_ip4(const in_addr *in, kvr_addr_t *addr) {
  addr->family = AF_INET;
  memset(addr->bytes, 0, sizeof(addr->bytes));
  memcpy(addr->bytes, &in->s_addr, 4);
}

int family_bits(int family) { return family == AF_INET ? 32 : 128; }

// A decimal prefix length of at most three digits; -1 for anything else.
int prefix_length(std::string_view text) {
  if (text.empty() || text.size() > 3) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Copies `len` bytes of `text` into a new heap string.
char *heap_copy(const char *text, size_t len) {
  auto *out = static_cast<char *>(kvr_malloc(nullptr, len + 1));
  memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

// The port after a host: `rest` is empty (the default) or ":digits".
bool read_port(std::string_view rest, unsigned short *port) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return is_ushort(std::string(rest.substr(1)).c_str(), port) == SUCCEED;
}

// The interface index of a zone: an interface name, or a decimal index.
unsigned zone_index(const char *zone) {
  unsigned index = if_nametoindex(zone);
  if (index != 0) return index;
  char *end;
  unsigned long number = strtoul(zone, &end, 10);
  return *zone >= '0' && *zone <= '9' && *end == '\0' ? static_cast<unsigned>(number) : 0;
}

int bind_ip6(const char *ip, unsigned short port, sockaddr_in6 *addr) {
  addr->sin6_family = AF_INET6;
  addr->sin6_port = htons(port);
  if (ip == nullptr) {
    addr->sin6_addr = in6addr_any;
    return SUCCEED;
  }
  std::string_view text(ip);
  size_t zone = text.find('%');
  if (is_ip6(ip) != SUCCEED || inet_pton(AF_INET6, std::string(text.substr(0, zone)).c_str(), &addr->sin6_addr) != 1) {
    errno = EADDRNOTAVAIL;
    return FAIL;
  }
  if (zone == std::string_view::npos) return SUCCEED;
  if ((addr->sin6_scope_id = zone_index(ip + zone + 1)) != 0) return SUCCEED;
  errno = ENODEV;
  return FAIL;
}

int bind_ip4(const char *ip, unsigned short port, sockaddr_in *addr) {
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  addr->sin_addr.s_addr = htonl(INADDR_ANY);
  // Leading zeros are read as inet_aton reads them; octets above 255 name
  // no address and are refused, never widened to all addresses.
  if (ip == nullptr || inet_aton(ip, &addr->sin_addr) != 0) return SUCCEED;
  errno = EADDRNOTAVAIL;
  return FAIL;
}

}  // namespace

int kvr_bind_sockaddr(const char *ip, int family, unsigned short port, sockaddr_storage *addr, socklen_t *len) {
  memset(addr, 0, sizeof(*addr));
  if (family == AF_INET6) {
    *len = sizeof(sockaddr_in6);
    return bind_ip6(ip, port, reinterpret_cast<sockaddr_in6 *>(addr));
  }
  *len = sizeof(sockaddr_in);
  return bind_ip4(ip, port, reinterpret_cast<sockaddr_in *>(addr));
}

int kvr_addr_family(const char *ip) {
  in_addr in;
  if (inet_pton(AF_INET, ip, &in) == 1) return AF_INET;
  return is_ip6(ip) == SUCCEED ? AF_INET6 : 0;
}

int is_ip6(const char *ip) {
  std::string_view text(ip);
  size_t zone = text.find('%');
  std::string address(text.substr(0, zone));
  in6_addr in;
  if (inet_pton(AF_INET6, address.c_str(), &in) != 1) return FAIL;
  if (zone == std::string_view::npos) return SUCCEED;
  // A zone names the link of a link-local address; other addresses have none.
  return IN6_IS_ADDR_LINKLOCAL(&in) && zone + 1 < text.size() ? SUCCEED : FAIL;
}

int kvr_addr_parse(const char *text, kvr_addr_t *addr) {
  in_addr in4;
  in6_addr in6;
  if (inet_pton(AF_INET, text, &in4) == 1) {
    set_ip4(&in4, addr);
    return SUCCEED;
  }
  if (inet_pton(AF_INET6, text, &in6) == 1) {
    set_ip6(&in6, addr);
    return SUCCEED;
  }
  return FAIL;
}

int kvr_addr_from_sockaddr(const sockaddr *sa, socklen_t len, kvr_addr_t *addr) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    set_ip4(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, addr);
    return SUCCEED;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    set_ip6(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, addr);
    return SUCCEED;
  }
  return FAIL;
}

void kvr_addr_text(const kvr_addr_t *addr, char *buf, size_t len) {
  if (inet_ntop(addr->family, addr->bytes, buf, static_cast<socklen_t>(len)) == nullptr && len > 0) *buf = '\0';
}

bool kvr_addr_equal(const kvr_addr_t *a, const kvr_addr_t *b) {
  return a->family == b->family && memcmp(a->bytes, b->bytes, sizeof(a->bytes)) == 0;
}

int kvr_range_parse(const char *text, kvr_range_t *range) {
  std::string_view view(text);
  size_t slash = view.find('/');
  if (slash == std::string_view::npos) return FAIL;
  std::string address(view.substr(0, slash));
  if (kvr_addr_parse(address.c_str(), &range->net) != SUCCEED) return FAIL;
  // An IPv4-mapped range would be compared as IPv4 with a prefix counted
  // over 128 bits: refused rather than guessed.
  if (range->net.family == AF_INET && strchr(address.c_str(), ':') != nullptr) return FAIL;
  range->prefix = prefix_length(view.substr(slash + 1));
  return range->prefix >= 0 && range->prefix <= family_bits(range->net.family) ? SUCCEED : FAIL;
}

bool kvr_range_match(const kvr_range_t *range, const kvr_addr_t *addr) {
  if (range->net.family != addr->family) return false;
  int whole = range->prefix / 8, rest = range->prefix % 8;
  if (memcmp(range->net.bytes, addr->bytes, static_cast<size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (range->net.bytes[whole] & mask) == (addr->bytes[whole] & mask);
}

int kvr_split_host_port(const char *text, char **host, unsigned short *port, unsigned short default_port) {
  std::string_view view(text);
  *port = default_port;
  if (!view.empty() && view.front() == '[') {
    size_t close = view.find(']');
    if (close == std::string_view::npos) return FAIL;
    std::string address(view.substr(1, close - 1));
    if (is_ip6(address.c_str()) != SUCCEED || !read_port(view.substr(close + 1), port)) return FAIL;
    *host = heap_copy(address.c_str(), address.size());
    return SUCCEED;
  }
  size_t colon = view.find(':');
  if (colon != std::string_view::npos && view.find(':', colon + 1) != std::string_view::npos) {
    // More than one colon: an IPv6 address, which cannot carry a port
    // without brackets.
    if (view.find(']') != std::string_view::npos || is_ip6(text) != SUCCEED) return FAIL;
    *host = heap_copy(text, view.size());
    return SUCCEED;
  }
  if (colon != std::string_view::npos && !read_port(view.substr(colon), port)) return FAIL;
  *host = heap_copy(text, colon != std::string_view::npos ? colon : view.size());
  return SUCCEED;
}

bool kvr_same_host(const char *a, const char *b) {
  kvr_addr_t addr_a, addr_b;
  if (kvr_addr_parse(a, &addr_a) == SUCCEED && kvr_addr_parse(b, &addr_b) == SUCCEED)
    return kvr_addr_equal(&addr_a, &addr_b);
  return strcmp(a, b) == 0;
}
