#pragma once
// Temporary folders and files of Backups: ".quenvale-tmp-" + six random
// letters or digits for folders, ".quenvale-backup-XXXXXX.tmp" for the
// archive being written. Names are drawn by mkdtemp/mkstemps, so an existing
// name is never reused; both are removed when released unless kept on
// purpose. Each holds its lock while it lives, and creating one first
// removes what killed runs left in the same folder.

#include <filesystem>
#include <utility>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive {

using support::Result;

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_folder();

class TempDirectory {
 public:
  // A new folder (mode 0700) inside `parent`.
  static Result<TempDirectory> create_in(const std::filesystem::path& parent);

  TempDirectory(TempDirectory&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  TempDirectory& operator=(TempDirectory&& other) noexcept;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() { remove(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Removes the folder with everything in it (symbolic links are not followed).
  void remove() noexcept;

 private:
  TempDirectory(std::filesystem::path p, support::UniqueFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  std::filesystem::path path_;  // empty once released
  support::UniqueFd lock_;
};

// A file that is deleted when released, unless `keep()` was called.
class TempFile {
 public:
  static Result<TempFile> create_in(const std::filesystem::path& folder);

  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The file now lives on under another name (after a rename).
  void keep() noexcept { path_.clear(); }

 private:
  TempFile(std::filesystem::path p, support::UniqueFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  std::filesystem::path path_;  // empty once released
  support::UniqueFd lock_;
};

}  // namespace quenvale::backup::archive
