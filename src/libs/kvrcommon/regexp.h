// Regular expression search (POSIX extended syntax) and the matching of texts
// against global regular expressions: named filters that the server sends
// with the active check list. A list belongs to one active-check process.
// Each process keeps its last KVR_REGEXP_CACHE_SIZE compiled patterns; a
// pattern over the cost budget of kvr_regcomp counts as one that does not
// compile.
#pragma once

#include <cstddef>

inline constexpr size_t KVR_REGEXP_CACHE_SIZE = 16;

enum kvr_case_sensitive_t { KVR_IGNORE_CASE = 0, KVR_CASE_SENSITIVE = 1 };

inline constexpr int REGEXP_TYPE_CONTAINS = 0;
inline constexpr int REGEXP_TYPE_CONTAINS_ANY = 1;
inline constexpr int REGEXP_TYPE_NOT_CONTAINS = 2;
inline constexpr int REGEXP_TYPE_MATCHES = 3;
inline constexpr int REGEXP_TYPE_NOT_MATCHES = 4;

struct KVR_REGEXP {
  char *name;
  char *expression;
  int expression_type;
  char exp_delimiter;
  int case_sensitive;
};

// Returns the start of the first match of `pattern` in `string`, or null (also
// for a pattern that does not compile). `len`, when given, receives the
// length of the match (0 without one).
char *kvr_regexp_match(const char *string, const char *pattern, int *len);
char *kvr_iregexp_match(const char *string, const char *pattern, int *len);

// SUCCEED when `string` passes `pattern`: an empty pattern, a plain regular
// expression matched with case sensitivity `cs`, or "@name", which asks every
// entry of that name in the list to pass.
int regexp_match_ex(KVR_REGEXP *regexps, int regexps_num, const char *string, const char *pattern, int cs);
// Appends a copy of one entry, growing the list by 16 entries when it is full.
void add_regexp_ex(KVR_REGEXP **regexps, int *regexps_alloc, int *regexps_num, const char *name,
                   const char *expression, int expression_type, char exp_delimiter, int case_sensitive);
// Frees the entries' texts and empties the list; the array stays for reuse.
void clean_regexps_ex(KVR_REGEXP *regexps, int *regexps_num);
