#pragma once
// The rules an archive's contents meet before anything is imported, and that
// the export applies to what it is about to write. Each check answers success
// or the first rule broken; nothing is repaired.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "backup/archive/archive_io.hpp"
#include "backup/archive/manifest.hpp"
#include "backup/archive/scratch_index.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::backup::archive::validation {

using support::Status;

inline constexpr std::int64_t kMaxAssetBytes = 26'214'400;

const std::set<std::string, std::less<>>& builtin_space_type_ids();

Status validate_zip_entry_name(std::string_view name);
Status validate_manifest(const BackupArchiveManifest& manifest);
Status validate_backup_data(const core::BackupArchiveData& data);

// The same rules over data whose items come one at a time: `head` once with
// the Space Types and Spaces, then `item` for each item in order. The ids and
// paths seen so far are kept in `seen`, a fresh index (the files' own, or
// one of its own). With the archive's
// asset files given, each item's files are checked as it passes and `finish`
// refuses the files no item named.
class BackupDataChecker {
 public:
  explicit BackupDataChecker(ScratchIndex& seen, ArchiveAssetFiles* files = nullptr) : seen_(seen), files_(files) {}
  Status head(const core::BackupArchiveData& data);
  Status item(const core::ConsumableItem& item);
  Status finish();
  [[nodiscard]] const BackupArchiveCounts& counts() const { return counts_; }

 private:
  Status insert_new(ScratchIndex::Set set, std::string_view key, std::string_view duplicate);
  ScratchIndex& seen_;
  ArchiveAssetFiles* files_;
  std::set<std::string, std::less<>> spaces_;
  BackupArchiveCounts counts_;
};
Status validate_backup_asset(const core::ConsumableItem& item, const core::ItemAsset& asset);
// Every asset has its file of the recorded size and SHA-256; no file is left over.
Status validate_backup_asset_files(const core::BackupArchiveData& data,
                                   const std::map<std::string, std::filesystem::path>& files);
Status verify_backup_asset_file(std::string_view label, const std::filesystem::path& path, std::int64_t expected_size,
                                std::string_view expected_sha256);
// The file is there with the recorded size (its SHA-256 is checked as it is read).
Status verify_backup_asset_file_size(std::string_view label, const std::filesystem::path& path,
                                     std::int64_t expected_size);

}  // namespace quenvale::backup::archive::validation
