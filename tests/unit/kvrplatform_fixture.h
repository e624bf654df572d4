// A test whose platform root is a private copy of tests/fixtures/platform_proc
// for the length of the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "fixture_tree.h"

class PlatformFixtureTree : public ::testing::Test {
 protected:
  void SetUp() override { tree_.emplace("platform_proc"); }
  void TearDown() override { tree_.reset(); }
  const fixture_tree &tree() const { return *tree_; }

 private:
  std::optional<fixture_tree> tree_;
};
