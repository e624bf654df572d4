// Test helper: a private copy of a fixture tree under tests/fixtures, made the
// platform root for the copy's lifetime, so that tests may change its files
// and run in parallel with other test runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "kvrplatform/root.h"
#include "temp_dir.h"

class fixture_tree {
 public:
  explicit fixture_tree(const std::string &name) : dir_(copy_.path().string()) {
    std::filesystem::copy(std::string(KVR_FIXTURES) + "/" + name, dir_, std::filesystem::copy_options::recursive);
    kvr_platform_set_root(dir_.c_str());
  }
  ~fixture_tree() { kvr_platform_set_root(nullptr); }
  fixture_tree(const fixture_tree &) = delete;
  fixture_tree &operator=(const fixture_tree &) = delete;

  // Replaces (or creates) the file at `rel`, a path inside the tree.
  void write(const std::string &rel, const std::string &text) const {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::trunc) << text;
  }
  void remove(const std::string &rel) const { std::filesystem::remove_all(dir_ + "/" + rel); }
  // Makes the root a folder that does not exist, as on a host without /proc.
  void point_nowhere() const { kvr_platform_set_root((dir_ + "/nowhere").c_str()); }
  const std::string &dir() const { return dir_; }

 private:
  temp_dir copy_;
  std::string dir_;
};
