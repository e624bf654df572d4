// TCP port check (net.tcp.port) and tcp_expect, the connect-and-greeting
// exchange that the service checks share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvrsysinfo/sysinfo.h"

// Parameter buffers of the port and service checks, and their host when none
// is given.
inline constexpr size_t SERVICE_HOST_LEN = 64;
inline constexpr size_t SERVICE_PORT_LEN = 8;
inline constexpr char SERVICE_DEFAULT_HOST[] = "127.0.0.1";

// Connects to host:port within `timeout` seconds, sends `request` when given,
// receives one reply when `expect` is given and compares its first
// characters with it, then sends `sendtoclose` when given and the reply
// matched. *value becomes 1 when the exchange succeeded and matched (or
// nothing was expected), else 0. Always SYSINFO_OK.
int tcp_expect(const char *host, unsigned short port, int timeout, const char *request, const char *expect,
               const char *sendtoclose, uint64_t *value);

int NET_TCP_PORT(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
