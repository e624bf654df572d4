// Clock helpers with a per-process tie-break for readings within one tick.
#include "kvrcommon/clock.h"

#include <sys/time.h>
#include <time.h>

namespace {

// Stamps wall-clock readings so that equal readings in a row still come out increasing.
// kvr_timespec feeds raw_reading into kvr_timespec_apply, which compares it with last_raw and
// counts repeats in corrections; the two functions returning doubles build on that stamp.
kvr_timespec_t last_raw = {0, 0};
int corrections = 0;

kvr_timespec_t raw_reading() {
  struct timespec tp;
  if (clock_gettime(CLOCK_REALTIME, &tp) == 0)
    return {static_cast<int32_t>(tp.tv_sec), static_cast<int32_t>(tp.tv_nsec)};
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) == 0)
    return {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec * 1000)};
  return {static_cast<int32_t>(time(nullptr)), 0};
}

}  // namespace

void kvr_timespec(kvr_timespec_t *ts) {
  kvr_timespec_t raw = raw_reading();
  kvr_timespec_apply(&raw, ts);
}

void kvr_timespec_apply(const kvr_timespec_t *raw_in, kvr_timespec_t *ts) {
  kvr_timespec_t raw = *raw_in;
  if (raw.sec == last_raw.sec && raw.ns == last_raw.ns) {
    corrections++;
    int64_t ns = static_cast<int64_t>(raw.ns) + corrections;
    int32_t sec = raw.sec;
    // The third reading in a row of sec 5, ns 999999999 has corrections 2, so ns 1000000001 is
    // carried into sec 6, ns 1.
    while (ns > 999999999) {
      ns -= 1000000000;
      sec++;
    }
    ts->sec = sec;
    ts->ns = static_cast<int32_t>(ns);
    return;
  }
  last_raw = raw;
  corrections = 0;
  *ts = raw;
}

double kvr_time() {
  kvr_timespec_t ts;
  kvr_timespec(&ts);
  return ts.sec + ts.ns * 1e-9;
}

double kvr_current_time() { return kvr_time() + 2208988800.0; }
