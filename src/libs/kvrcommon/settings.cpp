// Storage and defaults of the agent's settings (see settings.h).
#include "kvrcommon/settings.h"

// Defines the process-wide settings with their built-in defaults; the pointers start null, holding
// no value until one is assigned. The array must fit directory, file name and terminator: with 19
// characters of file name, KVR_CONFDIR may have at most 45, or the initializer does not compile.
char DEFAULT_CONFIG_FILE[65] = KVR_CONFDIR "/kavrel_zudora.conf";
// Starts null rather than pointing at DEFAULT_CONFIG_FILE.
const char *CONFIG_FILE = nullptr;

char *CONFIG_HOSTS_ALLOWED = nullptr;
char *CONFIG_HOSTNAME = nullptr;
char *CONFIG_HOSTNAME_ITEM = nullptr;
int CONFIG_BUFFER_SIZE = 100;
int CONFIG_BUFFER_SEND = 5;
char *CONFIG_PID_FILE = nullptr;
char *CONFIG_LOG_FILE = nullptr;
int CONFIG_LOG_FILE_SIZE = 1;
int CONFIG_TIMEOUT = 3;
int CONFIG_LISTEN_PORT = 10050;
char *CONFIG_LISTEN_IP = nullptr;
char *CONFIG_SOURCE_IP = nullptr;
int CONFIG_LOG_LEVEL = 3;
int CONFIG_PASSIVE_FORKS = 3;
int CONFIG_REFRESH_ACTIVE_CHECKS = 120;
int CONFIG_MAX_LINES_PER_SECOND = 100;
int CONFIG_ALLOW_ROOT = 0;
int CONFIG_ENABLE_REMOTE_COMMANDS = 0;
int CONFIG_LOG_REMOTE_COMMANDS = 0;
int CONFIG_UNSAFE_USER_PARAMETERS = 0;
char **CONFIG_ALIASES = nullptr;
char **CONFIG_USER_PARAMETERS = nullptr;

KVR_THREAD_ACTIVECHK_ARGS *CONFIG_ACTIVE_ARGS = nullptr;
int CONFIG_ACTIVE_FORKS = 0;
