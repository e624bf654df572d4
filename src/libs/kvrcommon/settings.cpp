// The settings table and the variables it describes (see settings.h).
#include "kvrcommon/settings.h"

#include <string_view>

// Defines the process-wide settings with their built-in defaults; the pointers start null, holding
// no value until one is assigned. The array must fit directory, file name and terminator: with 19
// characters of file name, KVR_CONFDIR may have at most 45, or the initializer does not compile.
char DEFAULT_CONFIG_FILE[65] = KVR_CONFDIR "/kavrel_zudora.conf";
// Starts null rather than pointing at DEFAULT_CONFIG_FILE.
const char *CONFIG_FILE = nullptr;

namespace {

// Adding a setting: declare its variable in settings.h, give it a row here
// and a definition below, and describe it in the configuration page (the
// man-page test holds the page to these rows).
constexpr kvr_setting kSettings[] = {
    kvr_text_setting("Server", &CONFIG_HOSTS_ALLOWED),
    kvr_text_setting("ServerActive", &CONFIG_SERVER_ACTIVE),
    kvr_text_setting("Hostname", &CONFIG_HOSTNAME),
    // Used only when Hostname is unset.
    kvr_text_setting("HostnameItem", &CONFIG_HOSTNAME_ITEM, "system.hostname"),
    kvr_integer_setting("BufferSize", &CONFIG_BUFFER_SIZE, 100, 2, 65535),
    kvr_integer_setting("BufferSend", &CONFIG_BUFFER_SEND, 5, 1, 3600),
    // Empty: the active buffer is in memory only.
    kvr_text_setting("BufferFile", &CONFIG_BUFFER_FILE),
    // Bytes: 16M, from 1M to 1G.
    kvr_integer_setting("BufferFileSize", &CONFIG_BUFFER_FILE_SIZE, 16777216, 1048576, 1073741824),
    kvr_text_setting("PidFile", &CONFIG_PID_FILE, "/tmp/kavrel_zudora.pid"),
    kvr_text_setting("LogFile", &CONFIG_LOG_FILE),
    kvr_integer_setting("LogFileSize", &CONFIG_LOG_FILE_SIZE, 1, 0, 1024),
    kvr_integer_setting("Timeout", &CONFIG_TIMEOUT, 3, 1, 30),
    kvr_integer_setting("ListenPort", &CONFIG_LISTEN_PORT, 10050, 1024, 32767),
    kvr_text_setting("ListenIP", &CONFIG_LISTEN_IP),
    kvr_text_setting("SourceIP", &CONFIG_SOURCE_IP),
    kvr_integer_setting("DebugLevel", &CONFIG_LOG_LEVEL, 3, 0, 4),
    kvr_integer_setting("StartAgents", &CONFIG_PASSIVE_FORKS, 3, 0, 100),
    kvr_integer_setting("RefreshActiveChecks", &CONFIG_REFRESH_ACTIVE_CHECKS, 120, 60, 3600),
    kvr_integer_setting("MaxLinesPerSecond", &CONFIG_MAX_LINES_PER_SECOND, 100, 1, 1000),
    kvr_integer_setting("AllowRoot", &CONFIG_ALLOW_ROOT, 0, 0, 1),
    kvr_integer_setting("EnableRemoteCommands", &CONFIG_ENABLE_REMOTE_COMMANDS, 0, 0, 1),
    kvr_integer_setting("LogRemoteCommands", &CONFIG_LOG_REMOTE_COMMANDS, 0, 0, 1),
    kvr_integer_setting("UnsafeUserParameters", &CONFIG_UNSAFE_USER_PARAMETERS, 0, 0, 1),
    kvr_text_list_setting("Alias", &CONFIG_ALIASES),
    kvr_text_list_setting("UserParameter", &CONFIG_USER_PARAMETERS),
    // TLS: the texts as written, checked and loaded by kvrtls at start.
    kvr_text_setting("PassiveEncryption", &CONFIG_PASSIVE_ENCRYPTION, "none"),
    kvr_text_setting("ActiveEncryption", &CONFIG_ACTIVE_ENCRYPTION, "none"),
    kvr_text_setting("PreSharedKeyIdentity", &CONFIG_PSK_IDENTITY),
    kvr_text_setting("PreSharedKeyFile", &CONFIG_PSK_FILE),
    kvr_text_setting("CertificateFile", &CONFIG_CERT_FILE),
    kvr_text_setting("PrivateKeyFile", &CONFIG_KEY_FILE),
    kvr_text_setting("TrustedCAFile", &CONFIG_CA_FILE),
    kvr_text_setting("RevocationFile", &CONFIG_CRL_FILE),
    kvr_text_setting("PeerName", &CONFIG_PEER_NAME),
};

constexpr bool defaults_in_range() {
  for (const kvr_setting &row : kSettings)
    if (row.type == kvr_setting_type::integer &&
        (row.integer_default < row.min || (row.max != 0 && row.integer_default > row.max)))
      return false;
  return true;
}
static_assert(defaults_in_range(), "an integer default lies outside its range");

constexpr bool parameters_unique() {
  for (const kvr_setting &a : kSettings)
    for (const kvr_setting &b : kSettings)
      if (&a != &b && std::string_view(a.parameter) == b.parameter) return false;
  return true;
}
static_assert(parameters_unique(), "a parameter has two rows");

constexpr const kvr_setting *row_of(const void *variable) {
  for (const kvr_setting &row : kSettings)
    if (row.variable == variable) return &row;
  return nullptr;
}

// The initial value of an integer variable: its row's default, fixed when
// the program is compiled, so that it holds before anything runs. A
// variable without a row fails to compile here.
consteval int initial(const int *variable) { return row_of(variable)->integer_default; }

}  // namespace

char *CONFIG_HOSTS_ALLOWED = nullptr;
char *CONFIG_SERVER_ACTIVE = nullptr;
char *CONFIG_HOSTNAME = nullptr;
char *CONFIG_HOSTNAME_ITEM = nullptr;
int CONFIG_BUFFER_SIZE = initial(&CONFIG_BUFFER_SIZE);
int CONFIG_BUFFER_SEND = initial(&CONFIG_BUFFER_SEND);
char *CONFIG_BUFFER_FILE = nullptr;
int CONFIG_BUFFER_FILE_SIZE = initial(&CONFIG_BUFFER_FILE_SIZE);
char *CONFIG_PID_FILE = nullptr;
char *CONFIG_LOG_FILE = nullptr;
int CONFIG_LOG_FILE_SIZE = initial(&CONFIG_LOG_FILE_SIZE);
int CONFIG_TIMEOUT = initial(&CONFIG_TIMEOUT);
int CONFIG_LISTEN_PORT = initial(&CONFIG_LISTEN_PORT);
char *CONFIG_LISTEN_IP = nullptr;
char *CONFIG_SOURCE_IP = nullptr;
int CONFIG_LOG_LEVEL = initial(&CONFIG_LOG_LEVEL);
int CONFIG_PASSIVE_FORKS = initial(&CONFIG_PASSIVE_FORKS);
int CONFIG_REFRESH_ACTIVE_CHECKS = initial(&CONFIG_REFRESH_ACTIVE_CHECKS);
int CONFIG_MAX_LINES_PER_SECOND = initial(&CONFIG_MAX_LINES_PER_SECOND);
int CONFIG_ALLOW_ROOT = initial(&CONFIG_ALLOW_ROOT);
int CONFIG_ENABLE_REMOTE_COMMANDS = initial(&CONFIG_ENABLE_REMOTE_COMMANDS);
int CONFIG_LOG_REMOTE_COMMANDS = initial(&CONFIG_LOG_REMOTE_COMMANDS);
int CONFIG_UNSAFE_USER_PARAMETERS = initial(&CONFIG_UNSAFE_USER_PARAMETERS);
char **CONFIG_ALIASES = nullptr;
char **CONFIG_USER_PARAMETERS = nullptr;
char *CONFIG_PASSIVE_ENCRYPTION = nullptr;
char *CONFIG_ACTIVE_ENCRYPTION = nullptr;
char *CONFIG_PSK_IDENTITY = nullptr;
char *CONFIG_PSK_FILE = nullptr;
char *CONFIG_CERT_FILE = nullptr;
char *CONFIG_KEY_FILE = nullptr;
char *CONFIG_CA_FILE = nullptr;
char *CONFIG_CRL_FILE = nullptr;
char *CONFIG_PEER_NAME = nullptr;

std::span<const kvr_setting> kvr_settings() { return kSettings; }

int kvr_integer_default(const int *variable) { return row_of(variable)->integer_default; }
