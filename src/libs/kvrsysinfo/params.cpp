// The item parameter reader (see params.h).
#include "kvrsysinfo/params.h"

#include <cstring>

#include "kvrcommon/str.h"

// Reads one parameter through param_text and falls back to a default when nothing usable was
// stored: a given text, or the first row of a word table, which therefore must not be empty.
void param_text_or(const char *param, int num, char *buf, size_t size, const char *fallback) {
  if (!param_text(param, num, buf, size) || buf[0] == '\0') kvr_strlcpy(buf, fallback, size);
}

bool param_word_value(const char *param, int num, std::span<const param_word> words, int *value) {
  char word[PARAM_WORD_LEN];
  param_text(param, num, word, sizeof(word));
  if (word[0] == '\0') {
    *value = words.front().value;
    return true;
  }
  for (const param_word &w : words)
    if (strcmp(word, w.word) == 0) {
      *value = w.value;
      return true;
    }
  return false;
}
