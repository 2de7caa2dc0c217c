/*
 * Makes and removes the temporary folders and archive files of a backup, each owned by an object
 * through its path and its lock. An empty path means nothing is left to remove, after a move or a
 * release.
 */
#include "backup/archive/temp_files.hpp"

#include <unistd.h>

#include <string>
#include <system_error>

#include "core/assets/work_files.hpp"

namespace quenvale::backup::archive {

namespace work_files = core::assets::work_files;

std::filesystem::path system_temp_folder() { return work_files::system_temp_folder(); }

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
  if (this != &other) {
    // The folder held so far is removed before the other's path and lock are taken over.
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void TempDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // Errors are dropped, as destruction has nobody to tell.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
  // The lock goes last, so the folder stays claimed while it is being emptied.
  lock_ = support::UniqueFd();
}

Result<TempDirectory> TempDirectory::create_in(const std::filesystem::path& parent) {
  work_files::remove_dead_temp_folders(parent);
  QV_TRY(auto made, work_files::create_locked_directory(parent));
  return TempDirectory(std::move(made.path), std::move(made.lock));
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempFile> TempFile::create_in(const std::filesystem::path& folder) {
  work_files::remove_dead_leftovers(
      folder, [](std::string_view name, bool is_dir) { return !is_dir && work_files::is_temp_archive_name(name); });
  QV_TRY(auto made, work_files::create_locked_archive_file(folder));
  return TempFile(std::move(made.path), std::move(made.lock));
}

}  // namespace quenvale::backup::archive
