// Loading of the agent's settings from its configuration file and hand-over
// of the Alias and UserParameter entries to the item framework. The settings
// are written once, in the process started from the command line, and
// inherited unchanged by every worker.
#pragma once

// requirement: CFG_MUST_EXIST in the daemon mode (also switches the start-up
// checks on), CFG_MAY_BE_MISSING in the print and test modes. Configuration
// errors end the process (status 1, or 255 for the start-up checks).
void kvr_load_config(int requirement);
// Frees the Alias and UserParameter lists once they have been registered.
void kvr_free_config();
// Register the entries with add_alias and add_user_parameter. FAIL after a
// critical log line for an entry without its separator, a duplicate alias or
// a duplicate user parameter key (the caller exits 255); a user parameter
// key that is refused otherwise is skipped with a warning.
int load_aliases(char **lines);
int load_user_parameters(char **lines);

// Splits one ServerActive element "host[:port]"; on SUCCEED *host is a heap
// copy of the host part and *port the port (default_port without one).
// FAIL, with *host untouched, when the port is not a 16-bit number.
int parse_serveractive_element(const char *str, char **host, unsigned short *port, unsigned short default_port);
// SUCCEED when `hostname` has 1 to 64 characters allowed in host names.
int kvr_check_hostname(const char *hostname);
