// kvr_tls_init loads the module kvrtls.so when a setting asks for TLS and
// hands every call to it; without such a setting nothing is loaded and every
// connection stays plain at no cost. Loaded in the main process, before the
// workers are forked, which inherit it. A build without OpenSSL (KVR_TLS
// off) has no module and refuses every setting that asks for TLS.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>
#include <string_view>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrtls/module.h"
#include "kvrtls/tls.h"
#include "kvrtls/tls_settings.h"

namespace {

constexpr bool kBuiltWithTls = KVR_TLS_BUILT;

const kvr_tls_module_t *module = nullptr;

// Without OpenSSL: FAIL, naming the first TLS setting that is set, unless
// it is one of the two modes set to their default.
int refuse_without_tls(const kvr_tls_settings_t *t, char *error, size_t error_len) {
  struct named_t {
    const char *name;
    const char *value;
  };
  const std::array<named_t, 9> settings{{{"PassiveEncryption", t->passive_encryption},
                                         {"ActiveEncryption", t->active_encryption},
                                         {"PreSharedKeyIdentity", t->psk_identity},
                                         {"PreSharedKeyFile", t->psk_file},
                                         {"CertificateFile", t->cert_file},
                                         {"PrivateKeyFile", t->key_file},
                                         {"TrustedCAFile", t->ca_file},
                                         {"RevocationFile", t->crl_file},
                                         {"PeerName", t->peer_name}}};
  for (size_t i = 0; i < settings.size(); i++) {
    const char *value = settings[i].value;
    if (value == nullptr || (i < 2 && std::string_view(value) == "none")) continue;
    kvr_snprintf(error, error_len,
                 "error in the \"%s\" option: this agent was built without TLS support (KVR_TLS=OFF)",
                 settings[i].name);
    return FAIL;
  }
  return SUCCEED;
}

// Whether a mode setting asks for more than plain text (or is a text that
// only the module's checks can refuse with their message).
bool asks_for_tls(const kvr_tls_settings_t *t) {
  for (const char *text : {t->passive_encryption, t->active_encryption}) {
    unsigned modes;
    if (text != nullptr && (kvr_tls_parse_modes(text, true, &modes) != nullptr || modes != KVR_TLS_NONE))
      return true;
  }
  return false;
}

// The program's own folder: the module lies beside it in the build tree,
// and under ../KVR_LIBDIR/kavrel_zudora once installed, whatever the prefix.
std::string program_folder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

bool load_module(char *error, size_t error_len) {
  std::string folder = program_folder();
  std::string candidates[] = {folder + "/" + KVR_TLS_MODULE_FILE,
                              folder + "/../" + KVR_LIBDIR + "/kavrel_zudora/" + KVR_TLS_MODULE_FILE};
  std::string reasons;
  for (const std::string &path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto *entries = handle != nullptr
                              ? static_cast<const kvr_tls_module_t *>(dlsym(handle, KVR_TLS_MODULE_SYMBOL))
                              : nullptr;
    if (entries != nullptr && entries->version == KVR_TLS_MODULE_VERSION) {
      module = entries;
      return true;
    }
    reasons = handle == nullptr ? dlerror() : path + ": not a module of this agent";
  }
  if (reasons.empty()) reasons = "not found beside the program or in " KVR_LIBDIR "/kavrel_zudora";
  kvr_snprintf(error, error_len, "cannot load the TLS module %s: %s", KVR_TLS_MODULE_FILE, reasons.c_str());
  return false;
}

}  // namespace

int kvr_tls_init(const kvr_tls_settings_t *settings, char *error, size_t error_len) {
  if (!kBuiltWithTls) return refuse_without_tls(settings, error, error_len);
  if (!asks_for_tls(settings)) return SUCCEED;
  if (module == nullptr && !load_module(error, error_len)) return FAIL;
  return module->init(settings, error, error_len);
}

int kvr_tls_accept(kvr_sock_t *s, int timeout) { return module == nullptr ? SUCCEED : module->accept(s, timeout); }

int kvr_tls_connect(kvr_sock_t *s, const char *source_ip, const char *host, unsigned short port, int timeout) {
  if (kvr_tcp_connect(s, source_ip, host, port, timeout) != SUCCEED) return FAIL;
  if (module == nullptr || module->handshake(s, host) == SUCCEED) return SUCCEED;
  kvr_tcp_close(s);
  return FAIL;
}
