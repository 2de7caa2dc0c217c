#pragma once
// The backup services behind the backup commands: export the whole store
// into an archive, inspect an archive, and replace all local data from one.
// Failures are error chains; the commands answer one line ending in the cause.

#include <filesystem>
#include <functional>
#include <string>

#include "backup/archive/archive_io.hpp"
#include "backup/archive/assets.hpp"
#include "backup/archive/manifest.hpp"
#include "core/store_handle.hpp"
#include "support/result.hpp"

namespace quenvale::commands::application::backup_service {

using backup::archive::BackupArchiveSummary;
using backup::archive::BackupExportResult;
using backup::archive::BackupImportResult;
using support::Result;

// Times (the archive's, the rollback copy's name) are the store's clock.
struct ExportOptions {
  backup::archive::ReaderLimits limits;  // of the read-back
};

struct ImportOptions {
  backup::archive::ReaderLimits limits;
  // Deletes a user's stored sign-in tokens; its outcome is not reported.
  std::function<void(const std::string& user_id)> delete_sync_tokens;
  backup::archive::assets::FaultProbe fault_probe;  // tests only
};

Result<BackupExportResult> backup_export_command(core::BackupStore& store, const std::string& output_path,
                                                 const ExportOptions& options = {});
Result<BackupArchiveSummary> backup_inspect_command(const std::string& input_path,
                                                    const backup::archive::ReaderLimits& limits = {});
// Replaces the data of `store`, which must be backed by a file: the rollback
// copy and the attachments' folder switch go beside it.
Result<BackupImportResult> backup_import_command(core::LocalStore& store, const std::string& input_path,
                                                 bool confirm_replace, const ImportOptions& options = {});

}  // namespace quenvale::commands::application::backup_service
