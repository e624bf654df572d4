// Test build of the daemon: before main runs, the platform layer is pointed
// at the fixture tree that KVR_FIXTURE_ROOT names, so that an end-to-end run
// reads /proc and /sys from a tree whose answers are known.
#include <cstdlib>

#include "kvrplatform/root.h"

namespace {

const bool fixture_root_set = [] {
  kvr_platform_set_root(getenv("KVR_FIXTURE_ROOT"));
  return true;
}();

}  // namespace
