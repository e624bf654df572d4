// Entry of kavrel_zudora: reads the command line, builds the item registry,
// loads the configuration as the run mode needs it and either starts the
// daemon or does the foreground mode's work and exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "kavrel_agent/agent_conf.h"
#include "kavrel_agent/kavrel_agentd.h"
#include "kvrcommon/alias.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/getopt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrconf/cfg.h"
#include "kvrnix/daemon.h"
#include "kvrnix/sighandler.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

enum kvr_task_t {
  KVR_TASK_START = 0,
  KVR_TASK_PRINT_SUPPORTED = 1,
  KVR_TASK_TEST_METRIC = 2,
  KVR_TASK_SHOW_USAGE = 3,
};

struct KVR_TASK_EX {
  kvr_task_t task;
  int flags;
};

constexpr char title_message[] = "Kavrel Agent (daemon)";
constexpr char usage_message[] = "[-Vhp] [-c <config-file>] [-t <item key>]";
constexpr const char *help_message[] = {
    "Options:",
    "",
    "  -c --config <config-file>  Absolute path to the configuration file",
    "  -p --print                 Print known items and exit",
    "  -t --test <item key>       Test specified item and exit",
    "  -h --help                  Give this help",
    "  -V --version               Display version number",
    nullptr,
};

constexpr char shortopts[] = "c:hVpt:";
constexpr kvr_option longopts[] = {
    {"config", 1, nullptr, 'c'}, {"help", 0, nullptr, 'h'},  {"version", 0, nullptr, 'V'},
    {"print", 0, nullptr, 'p'},  {"test", 1, nullptr, 't'},  {nullptr, 0, nullptr, 0},
};

// Exit statuses of the help, version and usage texts, and of a bad entry.
constexpr int kUsageStatus = 255;
constexpr int kFatalStatus = 255;

constexpr char kBuildDate[] = __DATE__;
constexpr char kBuildTime[] = __TIME__;

char *TEST_METRIC = nullptr;

void app_title() {
  printf("%s v%s (revision %s) (%s)\n", title_message, KAVREL_VERSION, KAVREL_REVISION, KAVREL_RELEASE_DATE);
}

void version() {
  app_title();
  printf("Compilation time: %s %s\n", kBuildDate, kBuildTime);
}

void usage() { printf("usage: %s %s\n", progname, usage_message); }

void help() {
  app_title();
  printf("\n");
  usage();
  printf("\n");
  for (const char *const *line = help_message; *line != nullptr; line++) printf("%s\n", *line);
}

// Returns the text after the last '/' or '\\' of `path`, or null for null.
const char *get_program_name(const char *path) {
  if (path == nullptr) return nullptr;
  const char *name = path;
  for (const char *p = path; *p != '\0'; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

KVR_TASK_EX parse_commandline(int argc, char **argv) {
  KVR_TASK_EX t{KVR_TASK_START, 0};
  int ch;
  while ((ch = static_cast<signed char>(kvr_getopt_long(argc, argv, shortopts, longopts, nullptr))) != -1) {
    switch (ch) {
      case 'c':
        CONFIG_FILE = kvr_strdup(const_cast<char *>(CONFIG_FILE), kvr_optarg);
        break;
      case 'h':
        help();
        exit(kUsageStatus);
      case 'V':
        version();
        exit(kUsageStatus);
      case 'p':
        if (t.task == KVR_TASK_START) t.task = KVR_TASK_PRINT_SUPPORTED;
        break;
      case 't':
        if (t.task == KVR_TASK_START) {
          t.task = KVR_TASK_TEST_METRIC;
          TEST_METRIC = kvr_strdup(nullptr, kvr_optarg);
        }
        break;
      default:
        t.task = KVR_TASK_SHOW_USAGE;
        break;
    }
  }
  return t;
}

// Loads the configuration as `requirement` asks and registers its user
// parameters and aliases. Returns 0, or after the message the status to exit
// with (255 for a bad entry).
int load_configuration(int requirement) {
  if (int status = kvr_load_config(requirement); status != 0) return status;
  bool loaded = load_user_parameters(CONFIG_USER_PARAMETERS) == SUCCEED && load_aliases(CONFIG_ALIASES) == SUCCEED;
  kvr_free_config();
  return loaded ? 0 : kFatalStatus;
}

// The daemon works from "/", where a relative configuration path would name
// another file, and the IPC keys are made from that path after the change of
// directory: the path is made absolute first.
void make_config_path_absolute() {
  char *absolute = realpath(CONFIG_FILE, nullptr);
  if (absolute == nullptr) return;
  if (CONFIG_FILE != DEFAULT_CONFIG_FILE) kvr_free(CONFIG_FILE);
  CONFIG_FILE = absolute;
}

// The print and test modes; returns the exit status.
int run_foreground(const KVR_TASK_EX &t) {
  if (int status = load_configuration(CFG_MAY_BE_MISSING); status != 0) return status;
  // A command outliving Timeout must end that command, not the program.
  set_alarm_signal_handler();
  // A peer that hangs up while a check still writes to it must fail that
  // write, not end the program before it has printed the result.
  signal(SIGPIPE, SIG_IGN);
  if (t.task == KVR_TASK_PRINT_SUPPORTED)
    test_parameters();
  else
    test_parameter(TEST_METRIC, EVAL_TEST);
  free_metrics();
  alias_list_free();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // progname must outlive any rewrite of the argument area for process titles.
  progname = kvr_strdup(nullptr, get_program_name(argv[0] != nullptr ? argv[0] : "kavrel_zudora"));
  kvr_init_proctitle(argc, argv);

  KVR_TASK_EX t = parse_commandline(argc, argv);
  if (CONFIG_FILE == nullptr) CONFIG_FILE = DEFAULT_CONFIG_FILE;

  init_metrics();
  switch (t.task) {
    case KVR_TASK_START:
      // The entries are checked here, before the daemon detaches, so that a
      // bad one is refused on the terminal with no IPC object made.
      if (int status = load_configuration(CFG_MUST_EXIST); status != 0) exit(status);
      make_config_path_absolute();
      daemon_start(CONFIG_ALLOW_ROOT, MAIN_KAVREL_ENTRY);
    case KVR_TASK_PRINT_SUPPORTED:
    case KVR_TASK_TEST_METRIC:
      exit(run_foreground(t));
    default:
      usage();
      exit(kUsageStatus);
  }
}
