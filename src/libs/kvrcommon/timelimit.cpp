// The per-process deadline behind kvr_time_limit (0 when none is in force).
#include "kvrcommon/timelimit.h"

#include <cmath>
#include <unistd.h>

#include "kvrcommon/clock.h"

namespace {

double deadline = 0;

}  // namespace

kvr_time_limit::kvr_time_limit(double start, int seconds) {
  deadline = start + seconds;
  double left = std::ceil(deadline - kvr_time());
  alarm(left < 1 ? 1u : static_cast<unsigned>(left));
}

kvr_time_limit::~kvr_time_limit() {
  alarm(0);
  deadline = 0;
}

bool kvr_time_limit_passed() { return deadline != 0 && kvr_time() >= deadline; }
