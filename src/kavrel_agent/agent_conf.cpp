// Loading of the agent's settings (see agent_conf.h): the parser's table made
// from the settings table, the defaults that apply once the file has been
// read, the active-check servers and the checks that refuse a daemon
// configuration that cannot work. Every process of the agent reads these
// settings as inherited from the main process.
#include "kavrel_agent/agent_conf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvrcommon/alias.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/list.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/address.h"
#include "kvrconf/cfg.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"

KVR_THREAD_ACTIVECHK_ARGS *CONFIG_ACTIVE_ARGS = nullptr;
int CONFIG_ACTIVE_FORKS = 0;

namespace {

constexpr size_t kMaxHostnameLen = 64;
constexpr unsigned short kDefaultActivePort = 10051;

constexpr int cfg_type(kvr_setting_type type) {
  switch (type) {
    case kvr_setting_type::integer:
      return CFG_TYPE_INTEGER;
    case kvr_setting_type::text:
      return CFG_TYPE_TEXT;
    case kvr_setting_type::text_list:
      return CFG_TYPE_TEXT_LIST;
  }
  return CFG_TYPE_TEXT;
}

// The parser's table, one row per setting, ended by a null row.
std::vector<cfg_line> parser_table() {
  std::vector<cfg_line> table;
  for (const kvr_setting &s : kvr_settings())
    table.push_back({s.parameter, s.variable, cfg_type(s.type), CFG_OPTIONAL, s.min, s.max});
  table.push_back({nullptr, nullptr, 0, 0, 0, 0});
  return table;
}

// Text settings that the file left unset get their defaults.
void set_text_defaults() {
  for (const kvr_setting &s : kvr_settings()) {
    if (s.type != kvr_setting_type::text || s.text_default == nullptr) continue;
    auto *text = static_cast<char **>(s.variable);
    if (*text == nullptr) *text = kvr_strdup(nullptr, s.text_default);
  }
}

// Fills CONFIG_HOSTNAME from HostnameItem when the file did not set it.
void set_hostname_from_item() {
  AGENT_RESULT result;
  init_result(&result);
  const char *name = nullptr;
  if (process(CONFIG_HOSTNAME_ITEM, EVAL_LOCAL, &result) == SUCCEED)
    if (char **text = static_cast<char **>(get_result_value_by_type(&result, RESULT_STR))) name = *text;
  // The closing ")" of this line and of the truncation line is the agent's
  // own log text: log readers match it, so it stays.
  if (name == nullptr) {
    kavrel_log(LVL_WARN, "failed to get system hostname from [%s])", CONFIG_HOSTNAME_ITEM);
  } else {
    std::string cut(name);
    if (cut.size() > kMaxHostnameLen) {
      cut.resize(kMaxHostnameLen);
      kavrel_log(LVL_WARN, "hostname truncated to [%s])", cut.c_str());
    }
    CONFIG_HOSTNAME = kvr_strdup(nullptr, cut.c_str());
  }
  free_result(&result);
}

void set_defaults() {
  bool item_given = CONFIG_HOSTNAME_ITEM != nullptr;
  set_text_defaults();
  if (CONFIG_HOSTNAME == nullptr)
    set_hostname_from_item();
  else if (item_given)
    kavrel_log(LVL_WARN, "both Hostname and HostnameItem defined, using [%s]", CONFIG_HOSTNAME);
}

// Exit statuses: configuration errors, and the start-up checks that fail.
constexpr int kConfigErrorStatus = 1;
constexpr int kStartupFailureStatus = 255;

// Returns FAIL so that callers can report and leave in one statement.
int serveractive_error(const char *element, const char *problem) {
  kvr_error("error parsing a \"ServerActive\" option: address \"%s\" %s", element, problem);
  return FAIL;
}

int add_activechk_host(const char *element, char *host, unsigned short port) {
  for (int i = 0; i < CONFIG_ACTIVE_FORKS; i++) {
    if (CONFIG_ACTIVE_ARGS[i].port == port && kvr_same_host(CONFIG_ACTIVE_ARGS[i].host, host)) {
      free(host);
      return serveractive_error(element, "specified more than once");
    }
  }
  CONFIG_ACTIVE_ARGS = static_cast<KVR_THREAD_ACTIVECHK_ARGS *>(
      kvr_realloc(CONFIG_ACTIVE_ARGS, sizeof(KVR_THREAD_ACTIVECHK_ARGS) * static_cast<size_t>(CONFIG_ACTIVE_FORKS + 1)));
  CONFIG_ACTIVE_ARGS[CONFIG_ACTIVE_FORKS++] = {host, port};
  return SUCCEED;
}

// Calls check(element) for each comma-separated element of `text`, in
// order, until one fails.
template <typename Check>
int each_element(const char *text, Check check) {
  for (const std::string &element : kvr_split_list(text))
    if (check(element) != SUCCEED) return FAIL;
  return SUCCEED;
}

// Appends one active-check server per comma-separated element, in order;
// FAIL after a message for an invalid or repeated element.
int get_serveractive_hosts(const char *text) {
  return each_element(text, [](const std::string &element) {
    char *host = nullptr;
    unsigned short port;
    if (parse_serveractive_element(element.c_str(), &host, &port, kDefaultActivePort) != SUCCEED)
      return serveractive_error(element.c_str(), "is invalid");
    return add_activechk_host(element.c_str(), host, port);
  });
}

// Every element of the Server list must be one that can match: a malformed
// range, or an address in brackets as ServerActive writes one (no peer or
// host name has that form), would silently refuse the servers it was
// written for.
int check_server_elements(const char *list) {
  return each_element(list, [](const std::string &element) {
    kvr_range_t range;
    bool bracketed = element.find_first_of("[]") != std::string::npos;
    if (!bracketed && (element.find('/') == std::string::npos || kvr_range_parse(element.c_str(), &range) == SUCCEED))
      return SUCCEED;
    kvr_error("error parsing a \"Server\" option: address \"%s\" is invalid", element.c_str());
    return FAIL;
  });
}

// `fmt` must have exactly one %s for `arg`; a fixed message is passed as the argument of a plain
// "%s".
int startup_failure(const char *fmt, const char *arg) {
  kavrel_log(LVL_CRIT, fmt, arg);
  return FAIL;
}

int kvr_validate_config() {
  // The null test has to come first, because kvr_check_hostname takes the length of the name.
  if (CONFIG_HOSTNAME == nullptr) return startup_failure("%s", "hostname is not defined");
  if (kvr_check_hostname(CONFIG_HOSTNAME) != SUCCEED)
    return startup_failure("invalid host name: [%s]", CONFIG_HOSTNAME);
  // CONFIG_ACTIVE_FORKS is counted while ServerActive is parsed, so this test is valid only after
  // get_serveractive_hosts has run.
  if (CONFIG_ACTIVE_FORKS == 0 && CONFIG_PASSIVE_FORKS == 0)
    return startup_failure("%s", "either active or passive checks must be enabled");
  return SUCCEED;
}

// Calls add(name, value) for every entry cut at its first `separator`, until
// one fails; an entry without a separator fails with `failure_format`.
template <typename Add>
int load_pairs(char **lines, char separator, const char *failure_format, Add add) {
  // A null list is treated as empty and succeeds. Entries added before a failing one stay added.
  for (char **line = lines; line != nullptr && *line != nullptr; line++) {
    char *cut = strchr(*line, separator);
    if (cut == nullptr) return startup_failure(failure_format, *line);
    *cut = '\0';
    // The line is split in place only during this call and then restored, so `add` must copy the
    // name if it keeps it: the same pointer reads as the whole line afterwards. Only the first
    // separator cuts, so the value may contain more of them.
    int rc = add(*line, cut + 1);
    *cut = separator;
    if (rc != SUCCEED) return FAIL;
  }
  return SUCCEED;
}

// Checks the TLS settings and loads the key and certificates they name;
// FAIL after the message.
int load_tls() {
  kvr_tls_settings_t tls{CONFIG_PASSIVE_ENCRYPTION, CONFIG_ACTIVE_ENCRYPTION, CONFIG_PSK_IDENTITY,
                         CONFIG_PSK_FILE,           CONFIG_CERT_FILE,         CONFIG_KEY_FILE,
                         CONFIG_CA_FILE,            CONFIG_CRL_FILE,          CONFIG_PEER_NAME};
  char error[1024];
  if (kvr_tls_init(&tls, error, sizeof(error)) == SUCCEED) return SUCCEED;
  kvr_error("%s", error);
  return FAIL;
}

// The checks of kvr_load_config after the parser: 0, or the exit status.
int check_config(bool daemon, char *active_hosts) {
  if (daemon && CONFIG_HOSTS_ALLOWED == nullptr && CONFIG_PASSIVE_FORKS != 0) {
    kvr_error("StartAgents is not 0, parameter Server must be defined");
    return kConfigErrorStatus;
  }
  if (CONFIG_HOSTS_ALLOWED != nullptr && check_server_elements(CONFIG_HOSTS_ALLOWED) != SUCCEED)
    return kConfigErrorStatus;
  if (active_hosts != nullptr && *active_hosts != '\0' && get_serveractive_hosts(active_hosts) != SUCCEED)
    return kConfigErrorStatus;
  if (daemon && load_tls() != SUCCEED) return kConfigErrorStatus;
  if (daemon && kvr_validate_config() != SUCCEED) return kStartupFailureStatus;
  return 0;
}

}  // namespace

int parse_serveractive_element(const char *str, char **host, unsigned short *port, unsigned short default_port) {
  return kvr_split_host_port(str, host, port, default_port);
}

// Accepts 1 to 64 characters, each of which is_hostname_char must allow; `hostname` must not be
// null.
int kvr_check_hostname(const char *hostname) {
  size_t len = strlen(hostname);
  if (len == 0 || len > kMaxHostnameLen) return FAIL;
  for (const char *p = hostname; *p != '\0'; p++)
    if (is_hostname_char(*p) != SUCCEED) return FAIL;
  return SUCCEED;
}

int kvr_load_config(int requirement) {
  std::vector<cfg_line> cfg = parser_table();
  kvr_strarr_init(&CONFIG_ALIASES);
  kvr_strarr_init(&CONFIG_USER_PARAMETERS);
  // A failed Include has been reported; the agent runs with what was read.
  parse_cfg_file(CONFIG_FILE, cfg.data(), requirement, CFG_UNKNOWN_FATAL);
  set_defaults();
  int status = check_config(requirement == CFG_MUST_EXIST, CONFIG_SERVER_ACTIVE);
  kvr_free(CONFIG_SERVER_ACTIVE);
  return status;
}

void kvr_free_config() {
  kvr_strarr_free(CONFIG_ALIASES);
  kvr_strarr_free(CONFIG_USER_PARAMETERS);
  // Null is what load_pairs accepts as an empty list, so the loaders do not walk freed memory
  // after this.
  CONFIG_ALIASES = nullptr;
  CONFIG_USER_PARAMETERS = nullptr;
}

// The first entry without a colon, or that add_alias does not accept, ends the loading with FAIL.
int load_aliases(char **lines) {
  return load_pairs(lines, ':', "Alias \"%s\" FAILED: not colon-separated",
                    [](const char *name, const char *value) { return add_alias(name, value); });
}

// The key ends at the first comma, and later commas belong to the command: "my.key,echo a,b" gives
// the key "my.key" and the command "echo a,b".
int load_user_parameters(char **lines) {
  // A refused key has been logged and is skipped; only a duplicate stops.
  return load_pairs(lines, ',', "UserParameter \"%s\" FAILED: not comma-separated",
                    [](const char *key, const char *command) {
                      return add_user_parameter(key, command) == USER_PARAMETER_DUPLICATE ? FAIL : SUCCEED;
                    });
}
