// The agent's own items and their registry table.
#include "kvrsysinfo/agent/agent.h"

#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrsysinfo/tables.h"

// Answers three keys from values the process already holds, ignoring key and parameters. Each row
// ties a key to its handler below, and the row with a null key closes the table, so new rows
// belong above it.
const KVR_METRIC parameters_agent[] = {
    {"agent.hostname", 0, AGENT_HOSTNAME, nullptr, nullptr},
    {"agent.ping", 0, AGENT_PING, nullptr, nullptr},
    {"agent.version", 0, AGENT_VERSION, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

int AGENT_HOSTNAME(const char *, const char *, unsigned, AGENT_RESULT *result) {
  // An unset host name fails the item before the null pointer reaches kvr_strdup.
  if (CONFIG_HOSTNAME == nullptr) return SYSINFO_FAIL;
  SET_STR_RESULT(result, kvr_strdup(nullptr, CONFIG_HOSTNAME));
  return SYSINFO_OK;
}

int AGENT_PING(const char *, const char *, unsigned, AGENT_RESULT *result) {
  SET_UI64_RESULT(result, 1);
  return SYSINFO_OK;
}

int AGENT_VERSION(const char *, const char *, unsigned, AGENT_RESULT *result) {
  SET_STR_RESULT(result, kvr_strdup(nullptr, KAVREL_VERSION));
  return SYSINFO_OK;
}
