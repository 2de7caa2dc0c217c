#pragma once
// Folders and files that backups and imports work in, and the clean-up of
// the ones a killed process left. Whoever works in one holds an exclusive
// flock on it for as long as it lives, so a clean-up in any process (this
// one included) can tell a dead run's leftovers from a live run's work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "support/result.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::core::assets::work_files {

using support::Result;
using support::Status;

// ".quenvale-tmp-" + six random letters or digits: staging, reader and export folders.
inline constexpr std::string_view kTempDirectoryPrefix = ".quenvale-tmp-";
// ".quenvale-backup-" + six random letters or digits + ".tmp": an archive being written.
inline constexpr std::string_view kTempArchivePrefix = ".quenvale-backup-";
inline constexpr std::string_view kTempArchiveSuffix = ".tmp";

// Rollback copies of imports beside the database: the newest ones are kept.
inline constexpr std::string_view kImportRollbackPrefix = "quenvale.rollback-";
inline constexpr std::size_t kKeptImportRollbacks = 3;

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_folder();

// A new folder (mode 0700) in `parent`, locked by the answered descriptor.
struct LockedDirectory {
  std::filesystem::path path;
  support::UniqueFd lock;
};
Result<LockedDirectory> create_locked_directory(const std::filesystem::path& parent);

// A new empty file (mode 0600) in `folder`, locked by the answered descriptor.
struct LockedFile {
  std::filesystem::path path;
  support::UniqueFd lock;
};
Result<LockedFile> create_locked_archive_file(const std::filesystem::path& folder);

// Takes the lock of an existing file or folder without waiting; fails with
// ErrorKind::busy while another holder has it.
Result<support::UniqueFd> try_lock(const std::filesystem::path& path);

// Removes every entry of `folder` that `leftover` picks (by name, and whether
// it is a folder) and that nobody holds locked; links are removed, never
// followed. Answers how many went; failures are logged, never fatal.
using LeftoverMatch = std::function<bool(std::string_view name, bool is_directory)>;
std::uint64_t remove_dead_leftovers(const std::filesystem::path& folder, const LeftoverMatch& leftover);

// The names above, and the ".tmp" + six characters folders of older builds.
bool is_temp_directory_name(std::string_view name);
bool is_temp_archive_name(std::string_view name);

// What a dead run left in the data folder: staging folders, an import
// switch marker never renamed into place, the temporary copy of a killed schema migration
// ("{file}.rollback-…-{pid}.rollback.tmp" with its -wal, -shm and -journal files) whose process is gone,
// and an import rollback copy cut short (empty, without a whole SQLite header, or beside the
// journal of an unfinished copy) that has not changed for kCutRollbackMinAge before `now`.
inline constexpr std::chrono::seconds kCutRollbackMinAge{600};
std::uint64_t remove_dead_data_folder_leftovers(const std::filesystem::path& data_root, support::SystemTime now);

// SQLite unlinks its own temporary files (large sorts, statement journals)
// right after creating them, so a kill between the two leaves one behind in
// the shared temporary folder. A program points them into a locked folder of
// ours instead, before its first SQLite call and before other threads start:
// the clean-up below removes the folder once its holder is gone. Dropping the
// claim gives SQLite back its own choice and removes the folder.
class SqliteTempFolder {
 public:
  static Result<SqliteTempFolder> claim(const std::filesystem::path& parent);
  // The claim every program that opens a store makes at its start: once in
  // the process, in the system's temporary folder, held until the process
  // ends. The program removes the folder as it ends; after a kill, the next
  // opening's clean-up does. Later calls answer the first one's folder.
  static Result<std::filesystem::path> claim_for_process();
  SqliteTempFolder(SqliteTempFolder&& other) noexcept;
  SqliteTempFolder& operator=(SqliteTempFolder&&) = delete;
  SqliteTempFolder(const SqliteTempFolder&) = delete;
  SqliteTempFolder& operator=(const SqliteTempFolder&) = delete;
  ~SqliteTempFolder();
  [[nodiscard]] const std::filesystem::path& path() const { return folder_.path; }

 private:
  SqliteTempFolder(LockedDirectory folder, char* previous) : folder_(std::move(folder)), previous_(previous) {}
  LockedDirectory folder_;
  char* previous_ = nullptr;
  bool owner_ = true;
};

// Our folders in the system's temporary folder that no live run holds.
std::uint64_t remove_dead_temp_folders(const std::filesystem::path& parent);

// Keeps the newest `keep` import rollback copies in the data folder (by the
// time in their names, then by name), removing the older ones.
void prune_import_rollbacks(const std::filesystem::path& data_root, std::size_t keep = kKeptImportRollbacks);

}  // namespace quenvale::core::assets::work_files
