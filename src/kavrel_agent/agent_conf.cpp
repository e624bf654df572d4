// The agent's settings: loading the configuration file and registering the
// Alias and UserParameter entries.
#include "kavrel_agent/agent_conf.h"

#include <cstdlib>
#include <cstring>

#include "kvrcommon/alias.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrconf/cfg.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"

void kvr_load_config(int /*requirement*/) {
  // The file itself is read once the configuration parser exists; until then
  // every setting keeps its default.
  kvr_strarr_init(&CONFIG_ALIASES);
  kvr_strarr_init(&CONFIG_USER_PARAMETERS);
}

void kvr_free_config() {
  kvr_strarr_free(CONFIG_ALIASES);
  kvr_strarr_free(CONFIG_USER_PARAMETERS);
  CONFIG_ALIASES = nullptr;
  CONFIG_USER_PARAMETERS = nullptr;
}

// Calls add(name, value) for every entry cut at its first `separator`;
// an entry without one is fatal.
template <typename Add>
static void load_pairs(char **lines, char separator, const char *failure_format, Add add) {
  for (char **line = lines; line != nullptr && *line != nullptr; line++) {
    char *cut = strchr(*line, separator);
    if (cut == nullptr) {
      kavrel_log(LVL_CRIT, failure_format, *line);
      exit(-1);
    }
    *cut = '\0';
    add(*line, cut + 1);
    *cut = separator;
  }
}

void load_aliases(char **lines) {
  load_pairs(lines, ':', "Alias \"%s\" FAILED: not colon-separated",
             [](const char *name, const char *value) { add_alias(name, value); });
}

void load_user_parameters(char **lines) {
  load_pairs(lines, ',', "UserParameter \"%s\" FAILED: not comma-separated",
             [](const char *key, const char *command) { add_user_parameter(key, command); });
}
