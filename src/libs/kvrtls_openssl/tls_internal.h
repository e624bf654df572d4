// The OpenSSL side of the TLS layer, which the module kvrtls.so carries (see
// kvrtls/module.h): its entries, the owners of OpenSSL's objects, the
// accepted configuration, the key's callbacks and the contexts.
// Process-wide; built in the main process, inherited by the workers.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "kvrtls/tls.h"
#include "kvrtls/tls_settings.h"

// The module's entries, as kvrtls/tls.h describes kvr_tls_init and
// kvr_tls_accept; kvr_tls_openssl_handshake is the handshake of
// kvr_tls_connect on a record that is already connected to `host`.
int kvr_tls_openssl_init(const kvr_tls_settings_t *settings, char *error, size_t error_len);
int kvr_tls_openssl_accept(kvr_sock_t *s, int timeout);
int kvr_tls_openssl_handshake(kvr_sock_t *s, const char *host);

struct SslCtxFree {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using ssl_ptr = std::unique_ptr<SSL, SslFree>;

// The accepted settings; the modes stay KVR_TLS_NONE until the init
// accepted a configuration.
struct tls_config_t {
  unsigned passive = KVR_TLS_NONE;
  unsigned active = KVR_TLS_NONE;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  std::string crl_file;
  std::string peer_name;
};
tls_config_t &kvr_tls_config();

// Takes the identity and a copy of the key; the key is cleared when the
// process ends or is replaced.
void kvr_tls_psk_store(std::string_view identity, const unsigned char *key, size_t key_len);
// Installs the key's callback on a server (find) or client (use) context.
void kvr_tls_psk_install(SSL_CTX *ctx, bool server);

// Builds the server or client context for `modes` from the configuration;
// null with the reason, naming the setting, in *error.
ssl_ctx_ptr kvr_tls_build_ctx(const tls_config_t &config, bool server, unsigned modes, std::string *error);
// The context of the passive (server) or active side; when the certificate
// files changed, at most once a second, this first builds new ones from them.
SSL_CTX *kvr_tls_ctx(bool server);
// Makes `ctx` the current one of its side and notes the files' state.
void kvr_tls_set_ctx(bool server, ssl_ctx_ptr ctx);
// Drops both contexts (a refused configuration keeps nothing).
void kvr_tls_drop_ctx();

// What the listener does with a connection whose first byte is `first`
// under the PassiveEncryption modes `modes`.
enum tls_decision_t { TLS_SERVE_PLAIN, TLS_HANDSHAKE, TLS_REFUSE_PLAIN, TLS_REFUSE_HANDSHAKE };
tls_decision_t kvr_tls_decide(unsigned char first, unsigned modes);

// Makes one handshake in memory between the two contexts (see warmup.cpp).
void kvr_tls_warm_up(SSL_CTX *server_ctx, SSL_CTX *client_ctx);

// Formats the reason of the last OpenSSL failure (its error queue, then
// `fallback`) and empties the queue.
std::string kvr_tls_last_error(const char *fallback);
// The refusal text of a TLS setting: "error in the "SETTING" option: WHAT".
std::string kvr_tls_option_error(const char *setting, const std::string &what);
