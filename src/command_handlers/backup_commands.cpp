// Handlers of the backup commands. The dialogs hand their outcome over a
// channel whose only sender the dialog's callback owns; the archive work runs
// as a blocking step on the program's store.

#include "command_handlers/backup_commands.hpp"
#include "core/local_store.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "backup/archive/export.hpp"
#include "backup/archive/manifest.hpp"
#include "commands/application/backup_service.hpp"
#include "host/uri.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "sync/services/run_coordinator.hpp"
#include "sync/services/token_store.hpp"

namespace quenvale::command_handlers::backup_commands {

namespace backup_service = commands::application::backup_service;
namespace manifest = backup::archive::manifest;
using support::make_error;
using support::Result;

namespace {

// Both kinds of dialog filter on zip files, but only saving gets a proposed name, since opening
// picks an archive that already exists.
host::FileDialogRequest backup_dialog(host::FileDialogKind kind) {
  host::FileDialogRequest request;
  request.kind = kind;
  request.filters.push_back(host::FileFilter{std::string(kBackupFilterName), {"zip"}});
  if (kind == host::FileDialogKind::save_file) {
    request.proposed_name = backup::archive::export_names::default_backup_filename();
  }
  return request;
}

// Shows the dialog, then waits until its callback has sent one message. An empty choice leaves
// both message fields unset and ends as the JSON text null, so cancelling is no error; a path that
// cannot be converted travels as failure and becomes an error reply.
CommandReply choose_path(AppHandle app, host::FileDialogKind kind, std::string_view label) {
  auto [sender, receiver] = support::make_channel<DialogMessage>();
  // The sender moves into the callback, so a dialog that destroys the callback without calling it
  // closes the channel and the wait below ends with an error instead of hanging.
  app.show_file_dialog(backup_dialog(kind), [sender = std::move(sender)](std::vector<std::filesystem::path> chosen) {
    DialogMessage message;
    if (!chosen.empty()) {
      auto text = dialog_file_path_to_string(chosen.front());
      if (text.ok()) {
        message.path = std::move(text).value();
      } else {
        message.failure = text.error().outermost();
      }
    }
    static_cast<void>(sender.send(std::move(message)));
  });
  auto picked = wait_for_dialog_path(std::move(receiver), label);
  if (!picked.ok()) return CommandReply::error(picked.error().outermost(), picked.error().kind());
  return CommandReply::value(picked->has_value() ? path_text_json(**picked) : "null");
}

}  // namespace

Result<std::string> dialog_file_path_to_string(const std::filesystem::path& picked) {
  const std::string& text = picked.native();
  // An absolute path starts with a slash, so this prefix cannot be mistaken for one.
  if (text.starts_with("file:")) {
    std::string_view rest = std::string_view(text).substr(5);
    if (!rest.starts_with("//")) return make_error("resolve selected backup path: not a file URL");
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    // With no slash found, substr takes the whole rest, so this is well defined before the npos
    // test below refuses it.
    const std::string_view authority = rest.substr(0, slash);
    if (slash == std::string_view::npos || (!authority.empty() && authority != "localhost")) {
      return make_error("resolve selected backup path: the URL names no local file");
    }
    // Decoding follows the split, so an escaped slash (%2F) cannot shift where the authority ends.
    // The slash itself is kept, which makes the decoded path absolute.
    auto decoded = host::percent_decode(rest.substr(slash));
    if (!decoded) return make_error("resolve selected backup path: invalid escape in the URL");
    return support::paths::display(*decoded);
  }
  if (!picked.is_absolute()) return make_error("resolve selected backup path: not an absolute path");
  return support::paths::display(picked);
}

Result<std::optional<std::string>> wait_for_dialog_path(support::Receiver<DialogMessage> receiver,
                                                        std::string_view label) {
  // The outcome has three layers, peeled in order: whether the step completed, whether a message
  // came before the channel closed, and whether that message carries a failure. Only then is path
  // returned, and an empty one means the user chose nothing.
  auto outcome = run_blocking_step([receiver = std::move(receiver)]() mutable { return receiver.recv(); });
  if (!outcome.completed()) return make_error(fmt::format("wait for {}: {}", label, outcome.failure));
  if (!*outcome.value) return make_error(fmt::format("receive {}: receiving on a closed channel", label));
  auto message = std::move(**outcome.value);
  if (message.failure) return make_error(std::move(*message.failure));
  return std::move(message.path);
}

[[quenvale::command]] Answer<std::optional<std::string>> choose_backup_export_path(AppHandle app) {
  return choose_path(app, host::FileDialogKind::save_file, kSaveDialogLabel);
}

[[quenvale::command]] Answer<std::optional<std::string>> choose_backup_import_path(AppHandle app) {
  return choose_path(app, host::FileDialogKind::open_file, kOpenDialogLabel);
}

[[quenvale::command]] Answer<backup::archive::BackupExportResult> export_backup(std::string output_path,
                                                                                const AppState& state) {
  // The step owns the path and its own shared reference to the store, so it borrows nothing from
  // this call. The store is dereferenced without a test: hold_store must have run before.
  auto outcome = run_blocking_step([output_path = std::move(output_path), store = state.backup] {
    return backup_service::backup_export_command(*store, output_path);
  });
  return reply_from_step(std::move(outcome), "run backup export: ", support::log::target::kBackup,
                         &manifest::serialize_backup_export_result);
}

[[quenvale::command]] Answer<backup::archive::BackupArchiveSummary> inspect_backup(std::string input_path) {
  // Inspection works from the path alone and takes neither the store nor the run slot.
  auto outcome = run_blocking_step(
      [input_path = std::move(input_path)] { return backup_service::backup_inspect_command(input_path); });
  return reply_from_step(std::move(outcome), "run backup inspect: ", support::log::target::kBackup,
                         &manifest::serialize_backup_summary);
}

// The import replaces the program's store's data and holds the run slot, so
// no sync run touches the sync data it resets; the page learns of the new
// data and the signed-out status from the two events after the answer's value.
[[quenvale::command]] Answer<backup::archive::BackupImportResult> import_backup(std::string input_path,
                                                                                bool confirm_replace,
                                                                                const AppState& state, AppHandle app) {
  struct Imported {
    backup::archive::BackupImportResult result;
    std::optional<core::SyncStatus> status;  // none when it could not be read
  };
  auto outcome = run_blocking_step([input_path = std::move(input_path), confirm_replace, store = state.store,
                                    runs = state.sync_runs]() mutable -> Result<Imported> {
    if (!runs) return make_error("Cloud Sync run state is unavailable");
    // The slot is requested before the guard is created, so a refused import returns without a
    // guard for a slot it never got. The pointer is moved into the guard on the next line, so runs
    // must not be used after that.
    QV_CHECK(runs->begin_backup_import(*store));
    sync::services::SyncRunGuard guard(std::move(runs));
    backup_service::ImportOptions options;
    // The outcome of the removal is dropped, so a keyring error does not surface as a failed
    // import.
    options.delete_sync_tokens = [](const std::string& user_id) {
      static_cast<void>(sync::services::KeyringSyncTokenStore().remove(user_id));
    };
    QV_TRY(auto result, backup_service::backup_import_command(*store, input_path, confirm_replace, options));
    // The data has been replaced: the page must learn of it whatever the status read answers.
    std::optional<core::SyncStatus> status;
    if (auto read = store->sync_status(); read.ok()) {
      status = std::move(read).value();
    } else {
      support::log::warn(support::log::target::kBackup, "read sync status after backup import failed: {}",
                         read.error().full());
    }
    // Reached only on success; when the import fails, QV_TRY returns early and the guard is left
    // to its destructor.
    guard.finish();
    return Imported{std::move(result), std::move(status)};
  });
  // A step that did not complete has no value to look into, so this test must precede the one on
  // the import's own result.
  if (!outcome.completed()) return CommandReply::error("run backup import: " + outcome.failure);
  if (!outcome.value->ok()) {
    return CommandReply::error(text_ending_in_cause(outcome.value->error(), support::log::target::kBackup),
                               outcome.value->error().kind());
  }
  const auto& imported = outcome.value->value();
  // Serialized once, so the items event and the answer carry the same text. The status event is
  // skipped when the status could not be read, while the items event still goes out.
  const std::string reply = manifest::serialize_backup_import_result(imported.result);
  emit_items_changed_json(app, reply);
  if (imported.status) emit_sync_status_changed(app, *imported.status);
  return CommandReply::value(reply);
}

}  // namespace quenvale::command_handlers::backup_commands
