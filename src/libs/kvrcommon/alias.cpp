// The alias list (see alias.h).
#include "kvrcommon/alias.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/str.h"
#include "kvrcommon/logsink.h"

// Keeps name and value pairs in a singly linked list that add_alias builds at its head and
// alias_expand searches by exact name. Each node owns a heap copy of its value, which
// alias_list_free releases together with the node.
static ALIAS *aliasList = nullptr;

static const ALIAS *find_alias(const char *name) {
  for (const ALIAS *a = aliasList; a != nullptr; a = a->next)
    if (!a->cut && strcmp(a->name, name) == 0) return a;
  return nullptr;
}

int add_alias(const char *name, const char *value) {
  assert(name != nullptr && value != nullptr);
  // Cut entries are passed over by find_alias, so this check finds no duplicate of a name that was
  // too long to store.
  if (find_alias(name) != nullptr) {
    kvr_log_common(LVL_CRIT, "failed to add Alias \"%s\": duplicate name", name);
    return FAIL;
  }
  ALIAS *alias = static_cast<ALIAS *>(kvr_calloc(nullptr, 1, sizeof(ALIAS)));
  // Names are kept to 118 characters; a longer name can never match.
  alias->cut = kvr_strlcpy(alias->name, name, sizeof(alias->name) - 1) >= sizeof(alias->name) - 1;
  alias->value = kvr_strdup(nullptr, value);
  alias->next = aliasList;
  aliasList = alias;
  kvr_log_common(LVL_DEBUG, "Alias added: \"%s\" -> \"%s\"", name, value);
  return SUCCEED;
}

void alias_expand(const char *orig, char *expanded, size_t max_len) {
  const ALIAS *alias = find_alias(orig);
  kvr_strlcpy(expanded, alias != nullptr ? alias->value : orig, max_len);
}

void alias_list_free() {
  while (aliasList != nullptr) {
    // The successor is read first, because the node is gone after the second free.
    ALIAS *next = aliasList->next;
    free(aliasList->value);
    free(aliasList);
    aliasList = next;
  }
}
