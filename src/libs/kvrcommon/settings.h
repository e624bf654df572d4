// The agent's settings: process-wide variables named after the configuration
// parameters, and the table that describes each of them in one row (its
// parameter, type, variable, default and range). The variables hold their
// defaults until the configuration is loaded in the main process and are
// inherited unchanged by every worker.
#pragma once

#include <span>

extern const char *CONFIG_FILE;
extern char DEFAULT_CONFIG_FILE[65];

extern char *CONFIG_HOSTS_ALLOWED;
// The ServerActive text as read; the loader turns it into the active-check
// servers and frees it.
extern char *CONFIG_SERVER_ACTIVE;
extern char *CONFIG_HOSTNAME;
extern char *CONFIG_HOSTNAME_ITEM;
extern int CONFIG_BUFFER_SIZE;
extern int CONFIG_BUFFER_SEND;
extern char *CONFIG_BUFFER_FILE;
extern int CONFIG_BUFFER_FILE_SIZE;
extern char *CONFIG_PID_FILE;
extern char *CONFIG_LOG_FILE;
extern int CONFIG_LOG_FILE_SIZE;
extern int CONFIG_TIMEOUT;
extern int CONFIG_LISTEN_PORT;
extern char *CONFIG_LISTEN_IP;
extern char *CONFIG_SOURCE_IP;
extern int CONFIG_LOG_LEVEL;
extern int CONFIG_PASSIVE_FORKS;
extern int CONFIG_REFRESH_ACTIVE_CHECKS;
extern int CONFIG_MAX_LINES_PER_SECOND;
extern int CONFIG_ALLOW_ROOT;
extern int CONFIG_ENABLE_REMOTE_COMMANDS;
extern int CONFIG_LOG_REMOTE_COMMANDS;
extern int CONFIG_UNSAFE_USER_PARAMETERS;
extern char **CONFIG_ALIASES;
extern char **CONFIG_USER_PARAMETERS;
// TLS: the texts as written; the defaults ("none" modes, no files) keep
// every connection plain.
extern char *CONFIG_PASSIVE_ENCRYPTION;
extern char *CONFIG_ACTIVE_ENCRYPTION;
extern char *CONFIG_PSK_IDENTITY;
extern char *CONFIG_PSK_FILE;
extern char *CONFIG_CERT_FILE;
extern char *CONFIG_KEY_FILE;
extern char *CONFIG_CA_FILE;
extern char *CONFIG_CRL_FILE;
extern char *CONFIG_PEER_NAME;

enum class kvr_setting_type { integer, text, text_list };

// One row of the settings table. An integer variable starts at its default;
// a text variable starts null and gets its default, when it has one, once
// the file has been read without setting it; a text list starts empty.
struct kvr_setting {
  const char *parameter;
  kvr_setting_type type;
  void *variable;
  int integer_default;
  const char *text_default;
  // Range of an integer row; max 0 means no upper limit.
  int min;
  int max;
};

// The rows are made by these, so that a row's type always matches its
// variable's.
constexpr kvr_setting kvr_integer_setting(const char *parameter, int *variable, int def, int min, int max) {
  return {parameter, kvr_setting_type::integer, variable, def, nullptr, min, max};
}
constexpr kvr_setting kvr_text_setting(const char *parameter, char **variable, const char *def = nullptr) {
  return {parameter, kvr_setting_type::text, variable, 0, def, 0, 0};
}
constexpr kvr_setting kvr_text_list_setting(const char *parameter, char ***variable) {
  return {parameter, kvr_setting_type::text_list, variable, 0, nullptr, 0, 0};
}

// Every setting, in the order of the configuration page.
std::span<const kvr_setting> kvr_settings();
// The default of the integer setting stored in `variable`.
int kvr_integer_default(const int *variable);

// Build constants of the agent.
inline constexpr const char KAVREL_VERSION[] = "1.0.0";
inline constexpr const char KAVREL_REVISION[] = "1";
inline constexpr const char KAVREL_RELEASE_DATE[] = "22 December 2026";
