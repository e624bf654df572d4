// A guarded regcomp for patterns that come from outside (item parameters,
// the server's global regular expressions, log keys, psprobe's argument).
// glibc expands every bounded repetition into copies of its operand while
// compiling, so "x{1,32767}" or "(a|b){1,20000}" costs seconds and gigabytes;
// the guard refuses such patterns before regcomp sees them. It stands in
// front of the system's regcomp for both programs and keeps no state.
#pragma once

#include <regex.h>

// Most copies that repetitions may add to a pattern, multiplied through
// their nesting ("(a{10}){100}" adds 999), and the largest count a single
// repetition may name (the POSIX minimum of RE_DUP_MAX).
inline constexpr unsigned long KVR_REGEX_COPY_BUDGET = 1000;
inline constexpr unsigned long KVR_REGEX_MAX_COUNT = 255;

// Whether compiling `pattern` (syntax by REG_EXTENDED in `cflags`) stays
// within the budget above.
bool kvr_regex_within_budget(const char *pattern, int cflags);

// regcomp, except that a pattern over the budget is refused with REG_ESPACE
// (nothing to free) as a pattern that does not compile.
int kvr_regcomp(regex_t *re, const char *pattern, int cflags);
