// The sink of logsink.h: one pointer per process, set before the workers fork.
#include "kvrcommon/logsink.h"

namespace {

kvr_log_sink_t installed_sink = nullptr;

}  // namespace

void kvr_set_log_sink(kvr_log_sink_t sink) { installed_sink = sink; }

void kvr_log_common(int level, const char *fmt, ...) {
  if (installed_sink == nullptr) return;
  va_list args;
  va_start(args, fmt);
  installed_sink(level, fmt, args);
  va_end(args);
}
