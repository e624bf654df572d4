// libFuzzer target of the check-list reply: any text is applied to a table
// that holds a check from an earlier list, and the table must stay well
// formed (terminated, every check with its texts and a known status). The
// text is copied into a block of exactly its size plus the NUL, so that the
// sanitizer catches any read outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kavrel_agent/active.h"
#include "kvrcommon/regexp.h"
#include "kvrlog/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (kavrel_open_log(LOG_DEST_NONE, LVL_EMPTY, nullptr), true);
  (void)quiet;
  KVR_ACTIVE_WORKER w("127.0.0.1", 10051);
  init_active_metrics(&w);
  add_check(&w, "earlier", "earlier", 30, 0, 0);
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  parse_list_of_checks(&w, text);
  free(text);
  for (const KVR_ACTIVE_METRIC *m = w.metrics; m->key != nullptr; m++) {
    if (m->key_orig == nullptr || (m->status != CHECK_ENABLED && m->status != CHECK_DISABLED)) __builtin_trap();
    if (strlen(m->key) >= 2048 || strlen(m->key_orig) >= 2048) __builtin_trap();
  }
  for (int i = 0; i < w.regexps_num; i++)
    if (w.regexps[i].name == nullptr || w.regexps[i].expression == nullptr) __builtin_trap();
  return 0;
}
