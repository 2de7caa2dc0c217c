#pragma once
// The backup commands: the two file dialogs that choose an archive, and the
// export, inspection and import of an archive, each on the background pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_handlers/app_state.hpp"
#include "command_handlers/command_support.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace quenvale::core {
struct BackupArchiveSummary;
struct BackupExportResult;
struct BackupImportResult;
}  // namespace quenvale::core
namespace quenvale::backup::archive {
using core::BackupArchiveSummary;
using core::BackupExportResult;
using core::BackupImportResult;
}  // namespace quenvale::backup::archive

namespace quenvale::command_handlers::backup_commands {

inline constexpr std::string_view kBackupFilterName = "Quenvale backup";
inline constexpr std::string_view kSaveDialogLabel = "backup save dialog";
inline constexpr std::string_view kOpenDialogLabel = "backup open dialog";

// The one message a dialog's callback sends: no path (cancelled), a path
// text, or a failure text.
struct DialogMessage {
  std::optional<std::string> path;
  std::optional<std::string> failure;
};

// The path text of a picked entry (a local path or a file: URL), or
// "resolve selected backup path: {reason}".
support::Result<std::string> dialog_file_path_to_string(const std::filesystem::path& picked);

// Waits on the blocking pool for the dialog's message: a path text, no path,
// or "wait for {label}: …" / "receive {label}: …" / the dialog's failure.
support::Result<std::optional<std::string>> wait_for_dialog_path(support::Receiver<DialogMessage> receiver,
                                                                 std::string_view label);

Answer<std::optional<std::string>> choose_backup_export_path(AppHandle app);
Answer<std::optional<std::string>> choose_backup_import_path(AppHandle app);
Answer<backup::archive::BackupExportResult> export_backup(std::string output_path, const AppState& state);
Answer<backup::archive::BackupArchiveSummary> inspect_backup(std::string input_path);
Answer<backup::archive::BackupImportResult> import_backup(std::string input_path, bool confirm_replace,
                                                          const AppState& state, AppHandle app);

}  // namespace quenvale::command_handlers::backup_commands
