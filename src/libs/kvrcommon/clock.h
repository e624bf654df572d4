// Clock helpers. kvr_timespec gives calls within one clock tick distinct,
// increasing stamps; the remembered reading is per process.
#pragma once

#include <cstdint>

struct kvr_timespec_t {
  int32_t sec;
  int32_t ns;
};

void kvr_timespec(kvr_timespec_t *ts);
// Seconds since 1970 with a fraction.
double kvr_time();
// Seconds since 1900 (the NTP epoch).
double kvr_current_time();

// Applies the tie-break to a given raw reading and stores the stamp in ts;
// kvr_timespec calls it with the clock's reading.
void kvr_timespec_apply(const kvr_timespec_t *raw, kvr_timespec_t *ts);
