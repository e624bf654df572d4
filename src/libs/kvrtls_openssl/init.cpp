// kvr_tls_openssl_init: the checks of the TLS settings at start and the
// loading of the key and the certificates they name. Runs once, in the main
// process, before the workers are forked.
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"
#include "kvrplatform/text.h"
#include "kvrtls/tls.h"
#include "kvrtls_openssl/tls_internal.h"

namespace {

tls_config_t config;

// Longest key file read: the longest key, a line break, and room to tell a
// longer file from it.
constexpr size_t kKeyFileMax = 2 * KVR_TLS_KEY_MAX + 8;

// The refusal of the file that `setting` names, after a failed open or stat.
std::string unreadable(const char *setting, const std::string &path) {
  return kvr_tls_option_error(setting, "file \"" + path + "\" cannot be read: " + kvr_strerror(errno));
}

// The file named by `setting` can be opened for reading.
bool check_readable(const char *setting, const std::string &path, std::string *error) {
  kvr_fd_owner f(kvr_open_cloexec(path.c_str(), O_RDONLY));
  if (f.get() != -1) return true;
  *error = unreadable(setting, path);
  return false;
}

// Reads and checks the key file into the key's store; the bytes read are
// cleared before they go out of scope.
bool load_key(const char *path, const char *identity, std::string *error) {
  constexpr char kSetting[] = "PreSharedKeyFile";
  kvr_fd_owner f(kvr_open_cloexec(path, O_RDONLY));
  struct stat sb;
  if (f.get() == -1 || fstat(f.get(), &sb) != 0) {
    *error = unreadable(kSetting, path);
    return false;
  }
  // Owner and group may read the key (root may own a file that the agent's
  // group reads), every other user may not.
  if ((sb.st_mode & S_IROTH) != 0) {
    *error = kvr_tls_option_error(kSetting, std::string("file \"") + path + "\" can be read by other users");
    return false;
  }
  std::array<char, kKeyFileMax> text;
  std::array<unsigned char, KVR_TLS_KEY_MAX> key;
  size_t len = 0;
  ssize_t n = 0;
  while (len < text.size() && (n = ::read(f.get(), text.data() + len, text.size() - len)) > 0) len += n;
  const char *problem = nullptr;
  size_t key_len = 0;
  if (n == -1)
    problem = kvr_strerror(errno);
  else
    problem = kvr_tls_parse_key(std::string_view(text.data(), len), key.data(), &key_len);
  if (problem == nullptr) kvr_tls_psk_store(identity, key.data(), key_len);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(key.data(), key.size());
  if (problem != nullptr) *error = kvr_tls_option_error(kSetting, std::string("file \"") + path + "\" " + problem);
  return problem == nullptr;
}

bool parse_modes(const char *setting, const char *text, bool list, unsigned *modes, std::string *error) {
  if (text == nullptr) return true;
  const char *problem = kvr_tls_parse_modes(text, list, modes);
  if (problem != nullptr) *error = kvr_tls_option_error(setting, std::string("\"") + text + "\" " + problem);
  return problem == nullptr;
}

bool required(const char *setting, const char *value, const char *mode, std::string *error) {
  if (value != nullptr && *value != '\0') return true;
  *error = kvr_tls_option_error(setting, std::string("must be set for the encryption \"") + mode + "\"");
  return false;
}

bool check_psk(const kvr_tls_settings_t *t, std::string *error) {
  if (!required("PreSharedKeyIdentity", t->psk_identity, "psk", error) ||
      !required("PreSharedKeyFile", t->psk_file, "psk", error))
    return false;
  if (const char *problem = kvr_tls_check_identity(t->psk_identity)) {
    *error = kvr_tls_option_error("PreSharedKeyIdentity", problem);
    return false;
  }
  return load_key(t->psk_file, t->psk_identity, error);
}

bool check_cert_files(const kvr_tls_settings_t *t, std::string *error) {
  struct named_t {
    const char *setting;
    const char *path;
  };
  for (const named_t &f : {named_t{"CertificateFile", t->cert_file}, named_t{"PrivateKeyFile", t->key_file},
                           named_t{"TrustedCAFile", t->ca_file}})
    if (!required(f.setting, f.path, "cert", error) || !check_readable(f.setting, f.path, error)) return false;
  return t->crl_file == nullptr || check_readable("RevocationFile", t->crl_file, error);
}

// Builds the context of each side that encrypts, and warms it up against a
// context of the other side made for the same modes.
bool build_contexts(std::string *error) {
  for (bool server : {true, false}) {
    unsigned modes = server ? config.passive : config.active;
    if ((modes & (KVR_TLS_PSK | KVR_TLS_CERT)) == 0) continue;
    ssl_ctx_ptr ctx = kvr_tls_build_ctx(config, server, modes, error);
    if (!ctx) return false;
    std::string ignored;
    if (ssl_ctx_ptr peer = kvr_tls_build_ctx(config, !server, modes & ~KVR_TLS_NONE, &ignored))
      kvr_tls_warm_up(server ? ctx.get() : peer.get(), server ? peer.get() : ctx.get());
    kvr_tls_set_ctx(server, std::move(ctx));
  }
  // The warm-up's connections and peer contexts are gone: the pages they
  // freed go back to the system before the workers are forked.
  malloc_trim(0);
  return true;
}

bool init(const kvr_tls_settings_t *t, std::string *error) {
  unsigned passive = KVR_TLS_NONE, active = KVR_TLS_NONE;
  if (!parse_modes("PassiveEncryption", t->passive_encryption, true, &passive, error) ||
      !parse_modes("ActiveEncryption", t->active_encryption, false, &active, error))
    return false;
  unsigned all = passive | active;
  if ((all & KVR_TLS_PSK) != 0 && !check_psk(t, error)) return false;
  if ((all & KVR_TLS_CERT) != 0 && !check_cert_files(t, error)) return false;
  auto text = [](const char *value) { return std::string(value != nullptr ? value : ""); };
  config = {passive,          active,           text(t->cert_file), text(t->key_file),
            text(t->ca_file), text(t->crl_file), text(t->peer_name)};
  return build_contexts(error);
}

}  // namespace

tls_config_t &kvr_tls_config() { return config; }

int kvr_tls_openssl_init(const kvr_tls_settings_t *settings, char *error, size_t error_len) {
  std::string problem;
  if (init(settings, &problem)) return SUCCEED;
  kvr_tls_drop_ctx();
  kvr_tls_psk_store("", nullptr, 0);
  config = tls_config_t{};
  kvr_strlcpy(error, problem.c_str(), error_len);
  return FAIL;
}
