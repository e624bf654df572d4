// The agent's GNU-style long-option parser. Its state lives in the kvr_opt*
// globals and in static variables; it runs once per process, at start.
#pragma once

struct kvr_option {
  const char *name;
  // Low 4 bits: 0 no argument, 1 required, 2 optional; 0x10 the name must be
  // given in full; 0x20 the argument may only be attached with '='.
  int has_arg;
  int *flag;
  int val;
};

extern char *kvr_optarg;
extern int kvr_optind;
extern int kvr_opterr;
extern int kvr_optopt;

// Returns the next option character, 1 for a non-option in RETURN_IN_ORDER,
// 0 (or ':') for a rejected option, -1 at the end.
int kvr_getopt_long(int argc, char **argv, const char *options, const kvr_option *long_options,
                    int *long_index);
