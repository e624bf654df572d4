// TLS on the agent's connections: a pre-shared key (TLS 1.3 only) or
// certificates, for the passive listeners and the active checks. The OpenSSL
// side is a module of its own (kvrtls.so, see module.h) that kvr_tls_init
// loads only when a setting asks for TLS. The material is loaded once in the
// main process, before the workers are forked, and each worker inherits it; a
// worker reloads the certificate files on its own when they change. With the
// build option KVR_TLS off the same calls exist, and kvr_tls_init refuses
// every setting that asks for TLS.
#pragma once

#include <cstddef>

#include "kvrcomms/comms.h"

// The first byte of every TLS record that opens a handshake; no item key and
// no frame header ("KVRD") begins with it.
inline constexpr unsigned char KVR_TLS_HANDSHAKE_BYTE = 0x16;

// The settings' texts as the configuration file gave them; null when unset.
struct kvr_tls_settings_t {
  const char *passive_encryption;
  const char *active_encryption;
  const char *psk_identity;
  const char *psk_file;
  const char *cert_file;
  const char *key_file;
  const char *ca_file;
  const char *crl_file;
  const char *peer_name;
};

// Checks the settings and loads what they name (the module, the key, the
// certificates). Returns SUCCEED, or FAIL with a message that names the
// setting in `error` (`error_len` bytes); nothing of a refused configuration
// stays loaded but the module. The key is cleared from memory when the
// process ends.
int kvr_tls_init(const kvr_tls_settings_t *settings, char *error, size_t error_len);

// The listener's decision on an accepted connection from an allowed peer.
// When PassiveEncryption allows TLS it looks at the first byte (waiting at
// most `timeout` seconds) and runs the handshake for a TLS peer, after which
// the record's send and receive go through TLS until kvr_tcp_unaccept.
// Returns SUCCEED when the request is to be served, FAIL after a log line
// that names the peer and the reason. Costs nothing under "none".
int kvr_tls_accept(kvr_sock_t *s, int timeout);

// The active side's connection: kvr_tcp_connect, then under ActiveEncryption
// psk or cert the handshake, bounded by the time-out that connect armed.
// FAIL with the reason in kvr_tcp_strerror and nothing left open.
int kvr_tls_connect(kvr_sock_t *s, const char *source_ip, const char *host, unsigned short port, int timeout);

// Logs that the plain request `data` of the current connection is a TLS
// handshake that PassiveEncryption does not let in, and returns true then.
bool kvr_tls_refuse_unexpected_handshake(kvr_sock_t *s, const char *data);
