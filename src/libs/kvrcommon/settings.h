// The agent's settings: process-wide variables named after the configuration
// parameters. They hold their defaults until the configuration is loaded in
// the main process and are inherited unchanged by every worker.
#pragma once

#include <cstdint>

struct KVR_THREAD_ACTIVECHK_ARGS {
  char *host;
  unsigned short port;
};

extern const char *CONFIG_FILE;
extern char DEFAULT_CONFIG_FILE[65];

extern char *CONFIG_HOSTS_ALLOWED;
extern char *CONFIG_HOSTNAME;
extern char *CONFIG_HOSTNAME_ITEM;
extern int CONFIG_BUFFER_SIZE;
extern int CONFIG_BUFFER_SEND;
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

extern KVR_THREAD_ACTIVECHK_ARGS *CONFIG_ACTIVE_ARGS;
extern int CONFIG_ACTIVE_FORKS;

// Build constants of the agent.
inline constexpr const char KAVREL_VERSION[] = "1.0.0";
inline constexpr const char KAVREL_REVISION[] = "1";
inline constexpr const char KAVREL_RELEASE_DATE[] = "22 December 2026";
