// The TLS contexts of the passive and active sides: built from the
// settings, and built again from the certificate, key, CA and CRL files when
// one of them changes (looked at on a new connection, at most once a second).
// A new file that does not load keeps the old context, with one warning.
// Each process holds its own pair: the main process builds them before the
// workers are forked, and a worker's reload stays its own.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <array>
#include <ctime>

#include "kvrlog/log.h"
#include "kvrtls_openssl/tls_internal.h"

namespace {

constexpr char kSha256Suites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

// What a file looked like when its context was built; a change to any field
// means a new file (a renewal usually replaces it by renaming).
struct file_state_t {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};

  bool operator==(const file_state_t &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

using files_state_t = std::array<file_state_t, 4>;

struct side_t {
  ssl_ctx_ptr ctx;
  files_state_t files;
  time_t last_look = 0;
};
std::array<side_t, 2> sides;  // [0] active (client), [1] passive (server)

file_state_t state_of(const std::string &path) {
  file_state_t st;
  struct stat sb;
  if (!path.empty() && stat(path.c_str(), &sb) == 0) st = {sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim};
  return st;
}

files_state_t files_now(const tls_config_t &c) {
  return {state_of(c.cert_file), state_of(c.key_file), state_of(c.ca_file), state_of(c.crl_file)};
}

unsigned side_modes(const tls_config_t &c, bool server) { return server ? c.passive : c.active; }

std::string load_error(const char *setting, const std::string &path, const char *what) {
  return kvr_tls_option_error(setting, std::string("cannot load ") + what + " from \"" + path +
                                           "\": " + kvr_tls_last_error("unknown reason"));
}

// The peer's certificate: it must chain to TrustedCAFile, be absent from
// RevocationFile when one is set and, with PeerName, carry that name.
bool set_verification(SSL_CTX *ctx, const tls_config_t &c, bool server, std::string *error) {
  if (SSL_CTX_load_verify_locations(ctx, c.ca_file.c_str(), nullptr) != 1) {
    *error = load_error("TrustedCAFile", c.ca_file, "the CA certificates");
    return false;
  }
  if (!c.crl_file.empty()) {
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr || X509_load_crl_file(lookup, c.crl_file.c_str(), X509_FILETYPE_PEM) <= 0) {
      *error = load_error("RevocationFile", c.crl_file, "the revocation list");
      return false;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  if (!c.peer_name.empty() && X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), c.peer_name.c_str(), 0) != 1) {
    *error = kvr_tls_option_error("PeerName", "\"" + c.peer_name + "\" cannot be used as a name");
    return false;
  }
  int mode = SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  SSL_CTX_set_verify(ctx, mode, nullptr);
  // A handshake with the key counts as a resumed session, which a server
  // that checks certificates only takes within a named session context.
  static constexpr unsigned char kSessionContext[] = "kavrel_zudora";
  return !server || SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1) == 1;
}

bool set_certificates(SSL_CTX *ctx, const tls_config_t &c, bool server, std::string *error) {
  if (SSL_CTX_use_certificate_chain_file(ctx, c.cert_file.c_str()) != 1) {
    *error = load_error("CertificateFile", c.cert_file, "the certificate");
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, c.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    std::string reason = kvr_tls_last_error("unknown reason");
    *error = kvr_tls_option_error("PrivateKeyFile",
                                  "the key in \"" + c.key_file +
                                      "\" cannot be loaded or does not belong to the certificate in \"" +
                                      c.cert_file + "\": " + reason);
    return false;
  }
  return set_verification(ctx, c, server, error);
}

}  // namespace

ssl_ctx_ptr kvr_tls_build_ctx(const tls_config_t &c, bool server, unsigned modes, std::string *error) {
  ssl_ctx_ptr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    *error = "cannot make a TLS context: " + kvr_tls_last_error("out of memory");
    return nullptr;
  }
  // One request per connection: nothing to resume, renegotiate or compress.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // A key alone is TLS 1.3 only, whose key exchange keeps recorded traffic
  // safe from a key that leaks later; certificates also allow TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx.get(), (modes & KVR_TLS_CERT) != 0 ? TLS1_2_VERSION : TLS1_3_VERSION);
  if ((modes & KVR_TLS_PSK) != 0) {
    kvr_tls_psk_install(ctx.get(), server);
    // A key is tied to one hash, and a peer binds its key to SHA-256 unless
    // told otherwise; a suite of another hash (TLS_AES_256_GCM_SHA384, first
    // in most clients' lists) would leave the key unusable. Only the SHA-256
    // suites are offered and taken: a peer that offers none of them fails
    // the handshake cleanly.
    if (server || (modes & KVR_TLS_CERT) == 0) SSL_CTX_set_ciphersuites(ctx.get(), kSha256Suites);
  }
  if ((modes & KVR_TLS_CERT) != 0 && !set_certificates(ctx.get(), c, server, error)) return nullptr;
  ERR_clear_error();
  return ctx;
}

void kvr_tls_set_ctx(bool server, ssl_ctx_ptr ctx) {
  side_t &side = sides[server ? 1 : 0];
  side.ctx = std::move(ctx);
  side.files = files_now(kvr_tls_config());
}

void kvr_tls_drop_ctx() {
  for (side_t &side : sides) side.ctx.reset();
}

SSL_CTX *kvr_tls_ctx(bool server) {
  side_t &side = sides[server ? 1 : 0];
  const tls_config_t &c = kvr_tls_config();
  unsigned modes = side_modes(c, server);
  time_t now = time(nullptr);
  if ((modes & KVR_TLS_CERT) == 0 || now == side.last_look) return side.ctx.get();
  side.last_look = now;
  files_state_t files = files_now(c);
  if (files == side.files) return side.ctx.get();
  side.files = files;
  std::string error;
  if (ssl_ctx_ptr fresh = kvr_tls_build_ctx(c, server, modes, &error)) {
    kavrel_log(LVL_DEBUG, "TLS certificate files changed: loaded again");
    side.ctx = std::move(fresh);
  } else {
    kavrel_log(LVL_WARN, "TLS certificate files changed but do not load, keeping the previous ones: %s",
               error.c_str());
  }
  return side.ctx.get();
}

std::string kvr_tls_option_error(const char *setting, const std::string &what) {
  return std::string("error in the \"") + setting + "\" option: " + what;
}

std::string kvr_tls_last_error(const char *fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    reason = buf;
  } else {
    reason = fallback;
  }
  ERR_clear_error();
  return reason;
}
