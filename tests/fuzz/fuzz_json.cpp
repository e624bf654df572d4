// libFuzzer target of the JSON reader: any text is opened and, when it opens,
// walked completely (elements, pairs, scalars, nested containers). The text
// is copied into a block of exactly its size plus the NUL, so that the
// sanitizer catches any read outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrjson/json.h"

namespace {

constexpr int MAX_DEPTH = 64;

void walk(const kvr_json_parse *jp, int depth) {
  if (depth > MAX_DEPTH) return;
  char buf[64];
  for (const char *p = nullptr; (p = kvr_json_next(jp, p)) != nullptr;) {
    kvr_json_parse inner;
    if (kvr_json_brackets_open(p, &inner) == SUCCEED)
      walk(&inner, depth + 1);
    else
      kvr_json_decodevalue(p, buf, sizeof(buf), nullptr);
  }
  for (const char *p = nullptr; (p = kvr_json_pair_next(jp, p, buf, sizeof(buf))) != nullptr;) {
    char value[8];
    kvr_json_decodevalue(p, value, sizeof(value), nullptr);
  }
  kvr_json_value_by_name(jp, "data", buf, sizeof(buf));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  kvr_json_parse jp;
  if (kvr_json_open(text, &jp) == SUCCEED) walk(&jp, 0);
  free(text);
  return 0;
}
