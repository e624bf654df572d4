// The time limit of one item's blocking calls. A call that blocks (a read of
// a FIFO whose writer is silent, of /proc/kmsg) is interrupted by the
// process's alarm clock; the retry loops ask kvr_time_limit_passed whether
// they may go on. One limit per process at a time, like the alarm itself.
#pragma once

#include "kvrplatform/text.h"

// While it lives, the alarm is armed to fire once `seconds` have passed since
// `start` (a kvr_time reading), at least one second from now; leaving the
// scope disarms it.
class kvr_time_limit {
 public:
  kvr_time_limit(double start, int seconds);
  ~kvr_time_limit();
  kvr_time_limit(const kvr_time_limit &) = delete;
  kvr_time_limit &operator=(const kvr_time_limit &) = delete;
};

// True when a kvr_time_limit is in force and its time is up: a call that the
// alarm interrupted must then not be retried.
bool kvr_time_limit_passed();

// Calls `call` again after an interruption, unless the interruption ended
// the time limit in force.
template <typename Call>
auto kvr_no_eintr_in_time(Call call) {
  return kvr_no_eintr(call, [] { return !kvr_time_limit_passed(); });
}
