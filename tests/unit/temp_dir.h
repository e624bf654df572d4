// Test helper: a private folder under the system's temporary directory
// (TMPDIR or /tmp), removed with everything in it when its owner leaves
// scope, so that tests may run in parallel with other test runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvr_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};
