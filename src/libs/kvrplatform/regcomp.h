// A guarded regcomp for patterns that come from outside (item parameters,
// the server's global regular expressions, log keys, psprobe's argument).
// glibc expands every bounded repetition into copies of its operand while
// compiling, so "x{1,32767}" or "(a|b){1,20000}" costs seconds and gigabytes;
// the guard estimates that cost and refuses a pattern over a fixed bound
// before regcomp sees it. It stands in front of the system's regcomp for
// both programs and keeps no state.
#pragma once

#include <regex.h>

// The most that compiling one pattern may cost, in bytes of memory, with
// 512 bytes standing for each node's time: 64 MB, or about 50 ms here.
inline constexpr double KVR_REGEX_COST_BOUND = 64.0 * 1024 * 1024;

// The estimated cost of compiling `pattern` (syntax by REG_EXTENDED in
// `cflags`), in the units of the bound above.
double kvr_regex_cost(const char *pattern, int cflags);
// Whether that estimate stays within the bound.
bool kvr_regex_within_budget(const char *pattern, int cflags);

// regcomp, except that a pattern over the budget is refused with REG_ESPACE
// (nothing to free) as a pattern that does not compile.
int kvr_regcomp(regex_t *re, const char *pattern, int cflags);
