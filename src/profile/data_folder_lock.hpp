#pragma once
// One program per store. Two exclusive locks, each held for the program's
// whole life: one on a file in the data folder (attachments and web data live
// there, so two databases cannot share it), and one on the database file
// itself, which every name of the store reaches (a hard link, a symlink, a
// folder reached by another path), and which a removed or replaced lock file
// in the folder does not give up. The kernel lets both go when the process
// ends, however it ends, so a crash never leaves the store locked; a program
// that hangs keeps them, and no second one runs on its data meanwhile.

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
  // to read. Answers nothing when another process holds the lock. A path
  // that cannot be written (a full disk) leaves the lock held all the same:
  // the lock needs no space; `unwritten()` says why the path is missing.
  static support::Result<std::optional<DataFolderLock>> try_take(const std::filesystem::path& data_folder,
                                                                 const std::filesystem::path& database);

  // The database that the holder of `data_folder`'s lock wrote; nothing when
  // none can be read (no holder yet, or one that has not written it).
  static std::optional<std::filesystem::path> holder_database(const std::filesystem::path& data_folder);

  // The form both sides write and compare: absolute, with links and "." and
  // ".." parts resolved as far as the path exists.
  static std::filesystem::path comparable(const std::filesystem::path& path);

  [[nodiscard]] const std::optional<support::Error>& unwritten() const { return unwritten_; }

  // False when the folder's lock file is no longer the file this lock holds
  // (removed, or replaced by another file of that name).
  [[nodiscard]] bool in_place() const;

  // When the lock file was removed or replaced, takes the file now at its
  // name (making it when missing) and gives up the old one. Answers false
  // when another process holds the new file.
  support::Result<bool> take_again();

 private:
  DataFolderLock(support::UniqueFd fd, std::filesystem::path file, std::string named,
                 std::optional<support::Error> unwritten)
      : fd_(std::move(fd)), file_(std::move(file)), named_(std::move(named)), unwritten_(std::move(unwritten)) {}
  support::UniqueFd fd_;
  std::filesystem::path file_;
  std::string named_;
  std::optional<support::Error> unwritten_;
};

// The lock on the database file itself. Its descriptor must stay open while
// SQLite uses the file: closing any descriptor of a file drops every POSIX
// lock the process holds on it, SQLite's included. The holder keeps it until
// the process ends.
class StoreFileLock {
 public:
  // Opens `database` through its links (making an empty file, 0600, when it
  // is missing, as SQLite would) and takes an exclusive flock on it, which
  // SQLite's own byte-range locks do not meet. Answers nothing when another
  // process holds it.
  static support::Result<std::optional<StoreFileLock>> try_take(const std::filesystem::path& database);

  // "<device>:<inode>" of the file `database` names through its links:
  // the same for every name of one store; nothing when there is no file.
  static std::optional<std::string> identity_of(const std::filesystem::path& database);

  [[nodiscard]] const std::string& identity() const { return identity_; }

 private:
  StoreFileLock(support::UniqueFd fd, std::string identity) : fd_(std::move(fd)), identity_(std::move(identity)) {}
  support::UniqueFd fd_;
  std::string identity_;
};

}  // namespace quenvale::profile
