// The alias list: per-process, built by the main process before the workers
// are forked and read-only afterwards. Newest alias first.
#pragma once

#include <cstddef>

struct ALIAS {
  ALIAS *next;
  char name[120];
  char *value;
  // The configured name was longer than `name` holds: the stored prefix must
  // not answer for a shorter key, so the alias never matches.
  bool cut;
};

// Adds an alias and returns SUCCEED; a duplicate name logs a critical line
// and returns FAIL (fatal to the agent's start).
int add_alias(const char *name, const char *value);
// Copies the value of the alias named exactly `orig`, or `orig` itself, into
// `expanded` (max_len bytes, always terminated).
void alias_expand(const char *orig, char *expanded, size_t max_len);
void alias_list_free();
