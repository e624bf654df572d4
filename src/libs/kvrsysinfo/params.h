// Reading an item's parameters: the one way the item functions take
// parameter N as text, as text with a default, or as a word of a constexpr
// table, and refuse a key with too many parameters. Nothing is kept between
// calls.
#pragma once

#include <cstddef>
#include <span>

#include "kvrsysinfo/key.h"

// True when `param` holds more than `max` parameters.
inline bool too_many_params(const char *param, int max) { return num_param(param) > max; }

// Stores parameter `num` in buf; false when it is absent or does not fit
// (buf then holds the empty text).
inline bool param_text(const char *param, int num, char *buf, size_t size) {
  return get_param(param, num, buf, size) == 0;
}

// Stores parameter `num` in buf, the empty text when it is absent; false
// when it does not fit or the string is malformed.
inline bool param_text_optional(const char *param, int num, char *buf, size_t size) {
  return get_param(param, num, buf, size) == 0 || num_param(param) < num;
}

// Stores parameter `num` in buf, or `fallback` when it is absent, does not
// fit or is empty.
void param_text_or(const char *param, int num, char *buf, size_t size, const char *fallback);

struct param_word {
  const char *word;
  int value;
};

// Parameters read as words are kept to this size: a longer one counts as
// absent.
inline constexpr size_t PARAM_WORD_LEN = 16;

// Stores in *value the value of the row of `words` that parameter `num`
// names; an absent or empty parameter gives the first row. false for any
// other word.
bool param_word_value(const char *param, int num, std::span<const param_word> words, int *value);
