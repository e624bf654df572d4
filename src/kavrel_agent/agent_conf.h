// Loading of the agent's settings from its configuration file and hand-over
// of the Alias and UserParameter entries to the item framework. The settings
// are written once, in the process started from the command line, and
// inherited unchanged by every worker.
#pragma once

// One active-check server, from an element of ServerActive.
struct KVR_THREAD_ACTIVECHK_ARGS {
  char *host;
  unsigned short port;
};

// The active-check servers in the order of ServerActive; the daemon starts
// one active-check process for each.
extern KVR_THREAD_ACTIVECHK_ARGS *CONFIG_ACTIVE_ARGS;
extern int CONFIG_ACTIVE_FORKS;

// requirement: CFG_MUST_EXIST in the daemon mode (also switches the start-up
// checks on), CFG_MAY_BE_MISSING in the print and test modes. Returns 0, or
// after its message the status the program must exit with: 1 for
// configuration errors, 255 for the start-up checks. The parser itself ends
// the process with status 1 for a file it refuses.
int kvr_load_config(int requirement);
// Frees the Alias and UserParameter lists once they have been registered.
void kvr_free_config();
// Register the entries with add_alias and add_user_parameter. FAIL after a
// critical log line for an entry without its separator, a duplicate alias or
// a duplicate user parameter key (the caller exits 255); a user parameter
// key that is refused otherwise is skipped with a warning.
int load_aliases(char **lines);
int load_user_parameters(char **lines);

// Splits one ServerActive element ("host", "host:port", "[ipv6]",
// "[ipv6]:port" or a bare IPv6 address); on SUCCEED *host is a heap copy of
// the host without brackets and *port the port (default_port without one).
// FAIL, with *host untouched, for any other form.
int parse_serveractive_element(const char *str, char **host, unsigned short *port, unsigned short default_port);
// SUCCEED when `hostname` has 1 to 64 characters allowed in host names.
int kvr_check_hostname(const char *hostname);
