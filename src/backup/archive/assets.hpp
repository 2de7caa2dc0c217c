#pragma once
// Attachment files in and out of backups: the checked file entries of an
// export, and the two halves of an import's folder switch (stage every file
// inside the data folder, flushed, then swap the folders by renaming). The
// switch runs under the marker of core/assets/import_switch.hpp.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "backup/archive/archive_io.hpp"
#include "backup/archive/temp_files.hpp"
#include "core/assets/import_switch.hpp"
#include "core/store_handle.hpp"
#include "support/result.hpp"

namespace quenvale::backup::archive::assets {

using core::assets::import_switch::FaultProbe;

struct StagedAssetDirectory {
  std::filesystem::path items_folder;  // "{directory}/assets/items"
  TempDirectory directory;             // inside the data folder
};

// Each attachment of the item is valid and its file has the size its row
// records; the export checks its SHA-256 as it writes the file.
Status check_assets_for_backup(const core::BackupStore& store, const core::ConsumableItem& item);

Result<StagedAssetDirectory> stage_asset_files(const core::BackupStore& store, ArchiveAssetFiles& files,
                                               const FaultProbe& probe = {});

Status commit_staged_asset_files(const core::BackupStore& store, StagedAssetDirectory staged,
                                 const FaultProbe& probe = {});

}  // namespace quenvale::backup::archive::assets
