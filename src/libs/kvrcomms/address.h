// Addresses of both families as the agent reads, compares and prints them:
// IPv6 text, address ranges in CIDR form, peers canonicalised so that an
// IPv4-mapped IPv6 peer (how an IPv4 client shows on a socket bound to ::)
// is the IPv4 address it is, and the host[:port] forms of active servers.
// Pure functions on text and socket addresses; nothing is kept.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// One address in the form the allow-list compares: AF_INET with the first 4
// bytes, or AF_INET6 with all 16 (never an IPv4-mapped one).
struct kvr_addr_t {
  int family;
  unsigned char bytes[16];
};

// An address range: `prefix` leading bits of `net` (0-32 or 0-128).
struct kvr_range_t {
  kvr_addr_t net;
  int prefix;
};

// Longest text kvr_addr_text writes, terminator included.
inline constexpr size_t KVR_ADDR_TEXT_LEN = INET6_ADDRSTRLEN;

// SUCCEED when `ip` is an IPv6 address in a form inet_pton accepts, or a
// link-local one followed by a zone ("fe80::1%eth0"); FAIL otherwise
// (brackets included).
int is_ip6(const char *ip);
// Stores the IPv4 or IPv6 address of the text (inet_pton forms, no zone),
// canonicalised; FAIL for any other text.
int kvr_addr_parse(const char *text, kvr_addr_t *addr);
// Stores the address of an AF_INET or AF_INET6 socket address,
// canonicalised; FAIL for another family or a short length.
int kvr_addr_from_sockaddr(const sockaddr *sa, socklen_t len, kvr_addr_t *addr);
// Writes the address as an administrator writes it: a dotted quad, or the
// RFC 5952 text of an IPv6 address.
void kvr_addr_text(const kvr_addr_t *addr, char *buf, size_t len);
bool kvr_addr_equal(const kvr_addr_t *a, const kvr_addr_t *b);

// Parses "address/prefix" (the address in inet_pton form, the prefix a
// decimal number within the family's width); FAIL for any other text.
int kvr_range_parse(const char *text, kvr_range_t *range);
// True when `addr` is of the range's family and its leading bits agree.
bool kvr_range_match(const kvr_range_t *range, const kvr_addr_t *addr);

// Splits an active server element, "host", "host:port", "[ipv6]",
// "[ipv6]:port" or an IPv6 address without brackets or port, into a heap
// copy of the host (without brackets; the caller frees it) and the port
// (`default_port` when none is given). FAIL, with nothing allocated, for any
// other form.
int kvr_split_host_port(const char *text, char **host, unsigned short *port, unsigned short default_port);
// True when two hosts of kvr_split_host_port name the same address: equal
// addresses for two address texts, equal texts otherwise.
bool kvr_same_host(const char *a, const char *b);

// Fills the socket address to bind for `ip` of `family` (AF_INET: read as
// inet_aton reads it; AF_INET6: inet_pton text with an optional zone, an
// interface name or index) and `port`; a null `ip` is every address of the
// family. FAIL with errno set (EADDRNOTAVAIL, ENODEV for an unknown zone)
// for a text that names no address of the family.
int kvr_bind_sockaddr(const char *ip, int family, unsigned short port, sockaddr_storage *addr, socklen_t *len);
// The family of an address text: AF_INET for a dotted quad inet_pton
// accepts, AF_INET6 for is_ip6 text, 0 otherwise.
int kvr_addr_family(const char *ip);
