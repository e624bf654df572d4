// The entries of the OpenSSL module (kvrtls.so, built from kvrtls_openssl).
// The agent loads it only when a setting asks for TLS, so that an agent
// without encryption maps no OpenSSL library: their relocated tables alone
// would add a third to the memory of the agent's processes. The module takes
// the agent's own functions (log, transport) from the program, which exports
// them.
#pragma once

#include <cstddef>

#include "kvrtls/tls.h"

inline constexpr int KVR_TLS_MODULE_VERSION = 1;
inline constexpr char KVR_TLS_MODULE_FILE[] = "kvrtls.so";
inline constexpr char KVR_TLS_MODULE_SYMBOL[] = "kvr_tls_module";

struct kvr_tls_module_t {
  int version;
  int (*init)(const kvr_tls_settings_t *settings, char *error, size_t error_len);
  int (*accept)(kvr_sock_t *s, int timeout);
  // The handshake of kvr_tls_connect on a record already connected to `host`.
  int (*handshake)(kvr_sock_t *s, const char *host);
};
