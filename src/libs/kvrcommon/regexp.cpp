// Regular expression search and global regular expressions. Compiled
// patterns are kept in a small cache of this process, so that a pattern
// tested against every line of a file or every process is compiled once;
// patterns over the cost budget are refused as patterns that do not compile.
#include "kvrcommon/regexp.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <regex.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/str.h"
#include "kvrplatform/regcomp.h"

namespace {

// One compiled pattern, or the memory that it does not compile.
struct cached_regex_t {
  cached_regex_t() = default;
  cached_regex_t(const cached_regex_t &) = delete;
  cached_regex_t &operator=(const cached_regex_t &) = delete;
  ~cached_regex_t() {
    if (compiled) regfree(&re);
    kvr_free(pattern);
  }
  char *pattern = nullptr;
  int flags = 0;
  bool used = false;
  bool compiled = false;
  uint64_t last_use = 0;
  regex_t re{};
};

std::array<cached_regex_t, KVR_REGEXP_CACHE_SIZE> cache;
uint64_t use_clock = 0;

// Returns the compiled pattern, or null when it does not compile. The least
// recently used entry makes room for a new pattern.
const regex_t *compiled_regex(const char *pattern, int flags) {
  cached_regex_t *slot = &cache[0];
  for (cached_regex_t &entry : cache) {
    if (entry.used && entry.flags == flags && strcmp(entry.pattern, pattern) == 0) {
      entry.last_use = ++use_clock;
      return entry.compiled ? &entry.re : nullptr;
    }
    if (!entry.used || (slot->used && entry.last_use < slot->last_use)) slot = &entry;
  }
  if (slot->compiled) regfree(&slot->re);
  slot->pattern = kvr_strdup(slot->pattern, pattern);
  slot->flags = flags;
  slot->used = true;
  slot->compiled = kvr_regcomp(&slot->re, pattern, flags) == 0;
  slot->last_use = ++use_clock;
  return slot->compiled ? &slot->re : nullptr;
}

char *kvr_regexp(const char *string, const char *pattern, int *len, int flags) {
  if (len != nullptr) *len = 0;
  if (string == nullptr) return nullptr;
  const regex_t *re = compiled_regex(pattern, flags);
  if (re == nullptr) return nullptr;
  regmatch_t match;
  if (regexec(re, string, 1, &match, 0) != 0) return nullptr;
  if (len != nullptr) *len = static_cast<int>(match.rm_eo - match.rm_so);
  return const_cast<char *>(string) + match.rm_so;
}

bool contains(const char *string, const char *expression, int cs) {
  if (cs == KVR_CASE_SENSITIVE) return strstr(string, expression) != nullptr;
  return kvr_strcasestr(string, expression) != nullptr;
}

bool matches(const char *string, const char *expression, int cs) {
  if (cs == KVR_CASE_SENSITIVE) return kvr_regexp_match(string, expression, nullptr) != nullptr;
  return kvr_iregexp_match(string, expression, nullptr) != nullptr;
}

// Whether any delimiter-separated piece of `expression` occurs in `string`.
// The list is split in place and restored.
bool contains_any(const char *string, char *expression, char delimiter, int cs) {
  char *piece = expression;
  while (*piece != '\0') {
    // A NUL delimiter leaves the whole expression as the one piece.
    char *next = delimiter == '\0' ? nullptr : strchr(piece, delimiter);
    if (next != nullptr) *next = '\0';
    bool found = contains(string, piece, cs);
    if (next != nullptr) *next = delimiter;
    if (found) return true;
    if (next == nullptr) break;
    piece = next + 1;
  }
  return false;
}

bool entry_passes(const KVR_REGEXP *entry, const char *string) {
  int cs = entry->case_sensitive;
  switch (entry->expression_type) {
    case REGEXP_TYPE_CONTAINS: return contains(string, entry->expression, cs);
    case REGEXP_TYPE_CONTAINS_ANY: return contains_any(string, entry->expression, entry->exp_delimiter, cs);
    case REGEXP_TYPE_NOT_CONTAINS: return !contains(string, entry->expression, cs);
    case REGEXP_TYPE_MATCHES: return matches(string, entry->expression, cs);
    case REGEXP_TYPE_NOT_MATCHES: return !matches(string, entry->expression, cs);
    default: return false;
  }
}

bool entry_is_valid(const KVR_REGEXP *entry) {
  return entry->expression_type >= REGEXP_TYPE_CONTAINS && entry->expression_type <= REGEXP_TYPE_NOT_MATCHES &&
         (entry->case_sensitive == KVR_IGNORE_CASE || entry->case_sensitive == KVR_CASE_SENSITIVE);
}

}  // namespace

char *kvr_regexp_match(const char *string, const char *pattern, int *len) {
  return kvr_regexp(string, pattern, len, REG_EXTENDED | REG_NEWLINE);
}

char *kvr_iregexp_match(const char *string, const char *pattern, int *len) {
  return kvr_regexp(string, pattern, len, REG_EXTENDED | REG_ICASE | REG_NEWLINE);
}

int regexp_match_ex(KVR_REGEXP *regexps, int regexps_num, const char *string, const char *pattern, int cs) {
  if (pattern == nullptr || *pattern == '\0') return SUCCEED;
  if (*pattern != '@') {
    if (cs != KVR_IGNORE_CASE && cs != KVR_CASE_SENSITIVE) return FAIL;
    return matches(string, pattern, cs) ? SUCCEED : FAIL;
  }
  const char *name = pattern + 1;
  int result = FAIL;
  for (int i = 0; i < regexps_num; i++) {
    const KVR_REGEXP *entry = &regexps[i];
    if (strcmp(entry->name, name) != 0) continue;
    if (!entry_is_valid(entry) || !entry_passes(entry, string)) return FAIL;
    result = SUCCEED;
  }
  return result;
}

void add_regexp_ex(KVR_REGEXP **regexps, int *regexps_alloc, int *regexps_num, const char *name,
                   const char *expression, int expression_type, char exp_delimiter, int case_sensitive) {
  if (*regexps_num == *regexps_alloc) {
    *regexps_alloc += 16;
    size_t size = static_cast<size_t>(*regexps_alloc) * sizeof(KVR_REGEXP);
    *regexps = static_cast<KVR_REGEXP *>(*regexps == nullptr ? kvr_malloc(nullptr, size) : kvr_realloc(*regexps, size));
  }
  KVR_REGEXP *entry = &(*regexps)[(*regexps_num)++];
  entry->name = kvr_strdup(nullptr, name);
  entry->expression = kvr_strdup(nullptr, expression);
  entry->expression_type = expression_type;
  entry->exp_delimiter = exp_delimiter;
  entry->case_sensitive = case_sensitive;
}

void clean_regexps_ex(KVR_REGEXP *regexps, int *regexps_num) {
  for (int i = 0; i < *regexps_num; i++) {
    kvr_free(regexps[i].name);
    kvr_free(regexps[i].expression);
  }
  *regexps_num = 0;
}
