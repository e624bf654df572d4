// Points the platform root at the fixture tree tests/fixtures/platform_proc
// for the length of one test, and back at "/" afterwards.
#pragma once

#include <gtest/gtest.h>

#include "kvrplatform/root.h"

class PlatformFixtureTree : public ::testing::Test {
 protected:
  void SetUp() override { kvr_platform_set_root(KVR_FIXTURES "/platform_proc"); }
  void TearDown() override { kvr_platform_set_root(nullptr); }
};
