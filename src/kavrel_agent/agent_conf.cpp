// The agent's settings (see agent_conf.h): the parameter table, the defaults
// that depend on other settings, the active-check servers and the checks that
// refuse a daemon configuration that cannot work. Every process of the agent
// reads these settings as inherited from the main process.
#include "kavrel_agent/agent_conf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kvrcommon/alias.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrconf/cfg.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

// Used both to cut a name obtained from HostnameItem and to check the final one, so a cut name
// passes the length check.
constexpr size_t kMaxHostnameLen = 64;
constexpr unsigned short kDefaultActivePort = 10051;
constexpr char kDefaultHostnameItem[] = "system.hostname";
constexpr char kDefaultPidFile[] = "/tmp/kavrel_zudora.pid";

// Fills CONFIG_HOSTNAME from HostnameItem when the file did not set it.
void set_hostname_from_item() {
  // The default item is filled in only on this path. Set earlier, it would make set_defaults warn
  // about two settings when the file gave only Hostname.
  if (CONFIG_HOSTNAME_ITEM == nullptr) CONFIG_HOSTNAME_ITEM = kvr_strdup(nullptr, kDefaultHostnameItem);
  AGENT_RESULT result;
  init_result(&result);
  const char *name = nullptr;
  // `name` points into the result, so it has to be copied before free_result. If the item yields
  // no text, CONFIG_HOSTNAME stays null, which kvr_validate_config later refuses for a daemon.
  if (process(CONFIG_HOSTNAME_ITEM, EVAL_LOCAL, &result) == SUCCEED)
    if (char **text = static_cast<char **>(get_result_value_by_type(&result, RESULT_STR))) name = *text;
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
  // Hostname wins over HostnameItem; the item is not evaluated when both are given.
  if (CONFIG_HOSTNAME == nullptr)
    set_hostname_from_item();
  else if (CONFIG_HOSTNAME_ITEM != nullptr)
    kavrel_log(LVL_WARN, "both Hostname and HostnameItem defined, using [%s]", CONFIG_HOSTNAME);
  if (CONFIG_PID_FILE == nullptr) CONFIG_PID_FILE = kvr_strdup(nullptr, kDefaultPidFile);
}

// Exit statuses: configuration errors, and the start-up checks that fail.
constexpr int kConfigErrorStatus = 1;
constexpr int kStartupFailureStatus = 255;

// Returns FAIL so that callers can report and leave in one statement.
int serveractive_error(const char *element, const char *problem) {
  kvr_error("error parsing a \"ServerActive\" option: address \"%s\" %s", element, problem);
  return FAIL;
}

// Takes ownership of `host`: it is stored in the table, or freed when the entry is a duplicate.
// The caller must not use or free it afterwards.
int add_activechk_host(const char *element, char *host, unsigned short port) {
  for (int i = 0; i < CONFIG_ACTIVE_FORKS; i++) {
    // The port compared already includes the default, so "srv" and "srv:10051" count as the same
    // server. The host is compared as text, so two spellings of one machine are two entries.
    if (CONFIG_ACTIVE_ARGS[i].port == port && strcmp(CONFIG_ACTIVE_ARGS[i].host, host) == 0) {
      free(host);
      return serveractive_error(element, "specified more than once");
    }
  }
  CONFIG_ACTIVE_ARGS = static_cast<KVR_THREAD_ACTIVECHK_ARGS *>(
      kvr_realloc(CONFIG_ACTIVE_ARGS, sizeof(KVR_THREAD_ACTIVECHK_ARGS) * static_cast<size_t>(CONFIG_ACTIVE_FORKS + 1)));
  // The index is the old count, and the increment makes the new entry visible to the next
  // duplicate search. CONFIG_ACTIVE_FORKS is thus both the length of this table and the number of
  // active workers.
  CONFIG_ACTIVE_ARGS[CONFIG_ACTIVE_FORKS++] = {host, port};
  return SUCCEED;
}

// Appends one active-check server per comma-separated element, in order;
// FAIL after a message for an invalid or repeated element.
int get_serveractive_hosts(const char *text) {
  std::string_view rest(text);
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma, substr takes the whole rest, which makes this the last element.
    // "a,b:10052" gives "a" with the default port, then "b" with port 10052.
    std::string element(rest.substr(0, comma));
    char *host = nullptr;
    unsigned short port;
    if (parse_serveractive_element(element.c_str(), &host, &port, kDefaultActivePort) != SUCCEED)
      return serveractive_error(element.c_str(), "is invalid");
    if (add_activechk_host(element.c_str(), host, port) != SUCCEED) return FAIL;
    if (comma == std::string_view::npos) return SUCCEED;
    rest.remove_prefix(comma + 1);
  }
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

// The checks of kvr_load_config after the parser: 0, or the exit status.
int check_config(bool daemon, char *active_hosts) {
  // Only a daemon with passive processes needs Server; with StartAgents=0 it may be missing.
  if (daemon && CONFIG_HOSTS_ALLOWED == nullptr && CONFIG_PASSIVE_FORKS != 0) {
    kvr_error("StartAgents is not 0, parameter Server must be defined");
    return kConfigErrorStatus;
  }
  if (active_hosts != nullptr && *active_hosts != '\0' && get_serveractive_hosts(active_hosts) != SUCCEED)
    return kConfigErrorStatus;
  // Runs last, since it needs the resolved host name and the count of active servers. Its failures
  // give another exit status than the configuration errors above.
  if (daemon && kvr_validate_config() != SUCCEED) return kStartupFailureStatus;
  return 0;
}

}  // namespace

// On success the caller owns *host. On failure nothing has been allocated and *host is untouched,
// so there is nothing to free.
int parse_serveractive_element(const char *str, char **host, unsigned short *port, unsigned short default_port) {
  *port = default_port;
  const char *colon = strchr(str, ':');
  // Everything after the first colon must be a port number. For "srv:10052" the host length is 4
  // and the port 10052; for "srv" the default set above remains.
  if (colon != nullptr && is_ushort(colon + 1, port) != SUCCEED) return FAIL;
  size_t len = colon != nullptr ? static_cast<size_t>(colon - str) : strlen(str);
  *host = static_cast<char *>(kvr_malloc(nullptr, len + 1));
  memcpy(*host, str, len);
  (*host)[len] = '\0';
  return SUCCEED;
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

void kvr_load_config(int requirement) {
  char *active_hosts = nullptr;
  // The last two numbers of an integer row are its limits. BufferSize needs at least 2 because the
  // value buffer gives half of it to log lines: with 1 that half would be 0 and each log line
  // would be refused.
  cfg_line cfg[] = {
      {"Server", &CONFIG_HOSTS_ALLOWED, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"ServerActive", &active_hosts, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"Hostname", &CONFIG_HOSTNAME, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"HostnameItem", &CONFIG_HOSTNAME_ITEM, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"BufferSize", &CONFIG_BUFFER_SIZE, CFG_TYPE_INTEGER, CFG_OPTIONAL, 2, 65535},
      {"BufferSend", &CONFIG_BUFFER_SEND, CFG_TYPE_INTEGER, CFG_OPTIONAL, 1, 3600},
      {"PidFile", &CONFIG_PID_FILE, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"LogFile", &CONFIG_LOG_FILE, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"LogFileSize", &CONFIG_LOG_FILE_SIZE, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 1024},
      {"Timeout", &CONFIG_TIMEOUT, CFG_TYPE_INTEGER, CFG_OPTIONAL, 1, 30},
      {"ListenPort", &CONFIG_LISTEN_PORT, CFG_TYPE_INTEGER, CFG_OPTIONAL, 1024, 32767},
      {"ListenIP", &CONFIG_LISTEN_IP, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"SourceIP", &CONFIG_SOURCE_IP, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"DebugLevel", &CONFIG_LOG_LEVEL, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 4},
      {"StartAgents", &CONFIG_PASSIVE_FORKS, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 100},
      {"RefreshActiveChecks", &CONFIG_REFRESH_ACTIVE_CHECKS, CFG_TYPE_INTEGER, CFG_OPTIONAL, 60, 3600},
      {"MaxLinesPerSecond", &CONFIG_MAX_LINES_PER_SECOND, CFG_TYPE_INTEGER, CFG_OPTIONAL, 1, 1000},
      {"AllowRoot", &CONFIG_ALLOW_ROOT, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 1},
      {"EnableRemoteCommands", &CONFIG_ENABLE_REMOTE_COMMANDS, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 1},
      {"LogRemoteCommands", &CONFIG_LOG_REMOTE_COMMANDS, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 1},
      {"UnsafeUserParameters", &CONFIG_UNSAFE_USER_PARAMETERS, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 1},
      {"Alias", &CONFIG_ALIASES, CFG_TYPE_TEXT_LIST, CFG_OPTIONAL, 0, 0},
      {"UserParameter", &CONFIG_USER_PARAMETERS, CFG_TYPE_TEXT_LIST, CFG_OPTIONAL, 0, 0},
      {nullptr, nullptr, 0, 0, 0, 0},
  };
  // Both lists must be set up before the parser reaches an Alias or UserParameter line.
  kvr_strarr_init(&CONFIG_ALIASES);
  kvr_strarr_init(&CONFIG_USER_PARAMETERS);
  // A failed Include has been reported; the agent runs with what was read.
  parse_cfg_file(CONFIG_FILE, cfg, requirement, CFG_UNKNOWN_FATAL);
  // Must follow the parser, because a setting that is still null here is taken as absent from the
  // file, and precede the checks, which need the host name.
  set_defaults();
  // CFG_MUST_EXIST marks a daemon start. Other runs skip the checks on Server, host name and
  // process counts, but a bad ServerActive ends them too.
  int status = check_config(requirement == CFG_MUST_EXIST, active_hosts);
  // get_serveractive_hosts made its own copies of the hosts, so the raw text can go before a
  // possible exit.
  kvr_free(active_hosts);
  if (status != 0) exit(status);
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
