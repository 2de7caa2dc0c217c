#pragma once
// One program per data folder: an exclusive lock on a file in the folder, held
// for the program's whole life. The kernel lets it go when the process ends,
// however it ends, so a crash never leaves the folder locked; a program that
// hangs keeps it, and no second one runs on its data meanwhile.

#include "support/result.hpp"
#include "support/unique_fd.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quenvale::profile {

inline constexpr const char* kDataFolderLockName = "quenvale.lock";

class DataFolderLock {
 public:
  // Makes the data folder (0700) when it is missing and takes the lock for
  // `database`, whose path is written into the lock file for a later start
  // to read. Answers nothing when another process holds the lock.
  static support::Result<std::optional<DataFolderLock>> try_take(const std::filesystem::path& data_folder,
                                                                 const std::filesystem::path& database);

  // The database that the holder of `data_folder`'s lock wrote; nothing when
  // none can be read (no holder yet, or one that has not written it).
  static std::optional<std::filesystem::path> holder_database(const std::filesystem::path& data_folder);

  // The form both sides write and compare: absolute, with links and "." and
  // ".." parts resolved as far as the path exists.
  static std::filesystem::path comparable(const std::filesystem::path& path);

 private:
  explicit DataFolderLock(support::UniqueFd fd) : fd_(std::move(fd)) {}
  support::UniqueFd fd_;
};

}  // namespace quenvale::profile
