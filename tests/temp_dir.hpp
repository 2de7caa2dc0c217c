#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the test is done.

#include <filesystem>
#include <string>
#include <system_error>

#include "support/ids.hpp"

namespace quenvale::test_support {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Under `base` instead, e.g. a memory file system for tests that sync a lot.
  explicit TempDir(const std::filesystem::path& base) : path_(base / ("quenvale-test-" + support::random_alnum(12))) {
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quenvale::test_support
