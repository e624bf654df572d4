// The few messages of the helpers below the log (allocation failures, the
// alias list, address checks) go through this sink, so that this library
// needs no link to the log: the log installs itself as the sink, and until it
// does the messages are dropped.
#pragma once

#include <cstdarg>

inline constexpr int LVL_EMPTY = 0;
inline constexpr int LVL_CRIT = 1;
inline constexpr int LVL_ERR = 2;
inline constexpr int LVL_WARN = 3;
inline constexpr int LVL_DEBUG = 4;
inline constexpr int LVL_INFO = 127;

using kvr_log_sink_t = void (*)(int level, const char *fmt, va_list args);

// Every later kvr_log_common call goes to `sink`.
void kvr_set_log_sink(kvr_log_sink_t sink);
// Hands the message to the installed sink, which applies the level.
void kvr_log_common(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
