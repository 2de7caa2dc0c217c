#pragma once
// Temporary folders and files of Backups: ".tmp" + six random letters or
// digits for folders, ".quenvale-backup-XXXXXX.tmp" for the archive being
// written. Names are drawn by mkdtemp/mkstemps, so an existing name is never
// reused; both are removed when released unless kept on purpose.

#include <filesystem>
#include <utility>

#include "support/result.hpp"

namespace quenvale::backup::archive {

using support::Result;

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_folder();

class TempDirectory {
 public:
  // A new folder (mode 0700) inside `parent`.
  static Result<TempDirectory> create_in(const std::filesystem::path& parent);

  TempDirectory(TempDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDirectory& operator=(TempDirectory&& other) noexcept;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() { remove(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Removes the folder with everything in it (symbolic links are not followed).
  void remove() noexcept;

 private:
  explicit TempDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;  // empty once released
};

// A file that is deleted when released, unless `keep()` was called.
class TempFile {
 public:
  static Result<TempFile> create_in(const std::filesystem::path& folder);

  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The file now lives on under another name (after a rename).
  void keep() noexcept { path_.clear(); }

 private:
  explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;  // empty once released
};

}  // namespace quenvale::backup::archive
