// The pre-shared key and its TLS 1.3 callbacks. The key lives in this file's
// one buffer from the start to the end of the process (inherited by every
// worker) and in the session object made for one handshake, which OpenSSL
// clears when it frees it; it is never logged or written anywhere.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvrtls_openssl/tls_internal.h"

namespace {

std::array<unsigned char, KVR_TLS_KEY_MAX> key_bytes;
size_t key_len = 0;
std::string identity;

void clear_key() {
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  key_len = 0;
}

// TLS_AES_128_GCM_SHA256, the suite every TLS 1.3 peer must offer.
constexpr unsigned char kAes128GcmSha256[] = {0x13, 0x01};

// A session that carries the key for `cipher`; null when OpenSSL fails.
SSL_SESSION *key_session(const SSL_CIPHER *cipher) {
  SSL_SESSION *session = SSL_SESSION_new();
  if (session == nullptr) return nullptr;
  if (cipher == nullptr || SSL_SESSION_set1_master_key(session, key_bytes.data(), key_len) != 1 ||
      SSL_SESSION_set_cipher(session, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

// The server's lookup: our identity gets a session for the suite being
// negotiated, one of the SHA-256 suites that the server takes alone (see
// kvr_tls_build_ctx). Another identity continues without a key, and the
// handshake then fails for want of a certificate or key.
int find_session(SSL *ssl, const unsigned char *id, size_t id_len, SSL_SESSION **session) {
  *session = nullptr;
  if (id_len != identity.size() || memcmp(id, identity.data(), id_len) != 0) return 1;
  const SSL_CIPHER *cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256);
  *session = key_session(cipher);
  return *session != nullptr ? 1 : 0;
}

// The client's offer. The client offers only suites with SHA-256 (see
// kvr_tls_build_ctx), so the key suits the suite the server picks; after a
// retry request `md` names the handshake's hash, and a key that cannot serve
// it is not offered.
int use_session(SSL *ssl, const EVP_MD *md, const unsigned char **id, size_t *id_len, SSL_SESSION **session) {
  *session = nullptr;
  *id = nullptr;
  *id_len = 0;
  const SSL_CIPHER *cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256);
  if (cipher == nullptr || (md != nullptr && SSL_CIPHER_get_handshake_digest(cipher) != md)) return 1;
  *session = key_session(cipher);
  if (*session == nullptr) return 0;
  *id = reinterpret_cast<const unsigned char *>(identity.data());
  *id_len = identity.size();
  return 1;
}

}  // namespace

void kvr_tls_psk_store(std::string_view id, const unsigned char *key, size_t len) {
  static bool registered = false;
  if (!registered) registered = atexit(clear_key) == 0;
  clear_key();
  if (len != 0) memcpy(key_bytes.data(), key, len);
  key_len = len;
  identity.assign(id);
}

void kvr_tls_psk_install(SSL_CTX *ctx, bool server) {
  if (server)
    SSL_CTX_set_psk_find_session_callback(ctx, find_session);
  else
    SSL_CTX_set_psk_use_session_callback(ctx, use_session);
}
