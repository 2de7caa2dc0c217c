#include "commands/application/backup_service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "backup/archive/record_spill.hpp"
#include "backup/archive/validation.hpp"
#include "core/assets/asset_files.hpp"
#include "core/assets/export_record.hpp"
#include "core/assets/import_switch.hpp"
#include "core/assets/work_files.hpp"
#include "core/local_store.hpp"
#include "quenvale/build_info.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace quenvale::commands::application::backup_service {

namespace archive = backup::archive;
namespace log = support::log;
using support::make_error;

namespace {

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// A C call would silently cut the path at the first NUL byte.
Result<std::filesystem::path> path_from_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return make_error("backup path must not contain a NUL byte");
  return std::filesystem::path(text);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The signed-in user before the import; a failure to read counts as nobody signed in.
std::optional<std::string> stored_user_id(core::SyncStore& store) {
  auto state = store.sync_state();
  if (!state.ok()) {
    log::warn(log::target::kBackup, "read the signed-in user before backup import failed: {}", state.error().full());
    return std::nullopt;
  }
  return std::move(state->user_id);
}

// The rollback copy of an import that did not replace the data, with the
// side files SQLite may have left beside it.
class RollbackCopy {
 public:
  explicit RollbackCopy(std::filesystem::path path) : path_(std::move(path)) {}
  RollbackCopy(const RollbackCopy&) = delete;
  RollbackCopy& operator=(const RollbackCopy&) = delete;
  ~RollbackCopy() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_.native() + suffix).c_str());
  }
  void keep() noexcept { path_.clear(); }

 private:
  std::filesystem::path path_;
};

support::Status probe(const ImportOptions& options, std::string_view step) {
  return options.fault_probe ? options.fault_probe(step) : support::Status();
}

}  // namespace

namespace {

// The archive's folder, made when missing; never the live database itself.
Result<std::filesystem::path> prepare_output(core::BackupStore& store, const std::filesystem::path& output) {
  const auto folder = folder_of(output);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return support::system_error(ec).context(fmt::format("create backup directory {}", display(folder)));
  }
  QV_CHECK(archive::manifest::reject_active_database_output(store, output));
  return folder;
}

support::Status damage_told(support::Status read) {
  if (!read.ok() && read.error().kind() == support::ErrorKind::damaged) {
    return std::move(read).error().context("read items for backup archive");
  }
  return read;
}

// The items of the export's snapshot in archive order, sorted once for
// every walk over them, which run side by side.
struct ItemWalk {
  std::filesystem::path snapshot;
  std::vector<std::int64_t> order;
};

Result<ItemWalk> item_walk(const std::filesystem::path& snapshot) {
  auto order = core::backup_item_order(snapshot);
  if (!order.ok()) return damage_told(std::move(order).error()).error();
  return ItemWalk{snapshot, std::move(order).value()};
}

using ItemVisit = std::function<support::Status(const core::ConsumableItem&)>;
support::Status each_item(const ItemWalk& walk, const ItemVisit& visit) {
  return damage_told(core::for_each_backup_item(walk.snapshot, walk.order, visit));
}

std::string manifest_line(std::string_view name) {
  std::string line = ",\n    ";
  support::json::append_quoted(line, name);
  return line;
}

// An attachment as the first walk keeps it: its SHA-256, its size and its
// name, which the manifest lists and the entry is written under.
std::string asset_record(const core::ItemAsset& asset) {
  return fmt::format("{} {} {}", asset.sha256, asset.size_bytes, asset.relative_path);
}

struct AssetRecord {
  std::string_view name;
  archive::ExpectedBytes expected;
};

AssetRecord parse_asset_record(std::string_view record) {
  const std::size_t digest_end = record.find(' ');
  const std::size_t size_end = record.find(' ', digest_end + 1);
  AssetRecord out;
  out.expected.sha256 = std::string(record.substr(0, digest_end));
  out.expected.size =
      std::strtoull(std::string(record.substr(digest_end + 1, size_end - digest_end - 1)).c_str(), nullptr, 10);
  out.name = record.substr(size_end + 1);
  return out;
}

// What the walk over the items leaves for the parts written later: the
// counts, and the attachments' and notes' names in archive order. Each
// attachment is checked against its row there, before anything is written,
// but for its SHA-256, which is checked as the file is written.
struct ItemsRead {
  archive::BackupArchiveCounts counts;
  archive::RecordSpill asset_names;
  archive::RecordSpill note_names;
};

// The walk that checks the items and collects those names also makes the
// notes, handing each to `add`.
archive::EntrySource checked_notes(core::BackupStore& store, const ItemWalk& walk, const core::BackupArchiveData& head,
                                   archive::validation::BackupDataChecker& checker, ItemsRead& read) {
  return [&store, &walk, &head, &checker,
          &read](const std::function<support::Status(archive::BackupArchiveEntry &&)>& add) -> support::Status {
    QV_CHECK(checker.head(head));
    return each_item(walk, [&](const core::ConsumableItem& item) -> support::Status {
      QV_CHECK(checker.item(item));
      QV_CHECK(archive::assets::check_assets_for_backup(store, item));
      for (const auto& asset : item.assets) QV_CHECK(read.asset_names.add(asset_record(asset)));
      std::string note = archive::manifest::note_path_for_item(item);
      QV_CHECK(read.note_names.add(note));
      return add({std::move(note), archive::manifest::markdown_for_item(item)});
    });
  };
}

// The manifest's list names every entry: the fixed ones, then the
// attachments' and the notes' names from the first walk.
archive::EntryWriter manifest_writer(archive::BackupArchiveManifest& manifest, ItemsRead& read) {
  return [&manifest, &read](const std::function<support::Status(std::string_view)>& write) -> support::Status {
    manifest.files = {std::string(archive::kManifestEntry), std::string(archive::kDataEntry),
                      std::string(archive::kSqliteEntry), std::string(archive::kAssetsKeepEntry)};
    const std::string text = archive::manifest::encode_manifest(manifest);
    manifest.files.clear();
    // The list ends where the counts begin: the other names go in between.
    const std::size_t end_of_list = text.find("\n  ],\n  \"counts\"");
    QV_CHECK(write(std::string_view(text).substr(0, end_of_list)));
    QV_CHECK(read.asset_names.for_each(
        [&](std::string_view record) { return write(manifest_line(parse_asset_record(record).name)); }));
    QV_CHECK(read.note_names.for_each([&](std::string_view name) { return write(manifest_line(name)); }));
    return write(std::string_view(text).substr(end_of_list));
  };
}

archive::EntryWriter data_writer(const core::BackupArchiveData& head, const ItemWalk& walk) {
  return [&head, &walk](const std::function<support::Status(std::string_view)>& write) -> support::Status {
    core::BackupArchiveDataWriter writer(head);
    QV_CHECK(write(writer.take_text()));
    QV_CHECK(each_item(walk, [&](const core::ConsumableItem& item) {
      writer.item(item);
      return write(writer.take_text());
    }));
    writer.finish();
    return write(writer.take_text());
  };
}

// Renames the written archive into place once it reads back whole: the
// checks made while writing catch a changed file early, the re-read proves
// the bytes on disk are an archive the import takes.
Result<BackupArchiveSummary> read_back_and_place(archive::TempFile& temporary, const std::filesystem::path& output,
                                                 const archive::ReaderLimits& limits) {
  BackupArchiveSummary summary;
  {
    QV_TRY(auto contents, archive::read_backup_archive(temporary.path(), limits));
    summary = std::move(contents.summary);
  }
  if (::rename(temporary.path().c_str(), output.c_str()) != 0) {
    return support::errno_error(errno).context(fmt::format("finalize backup archive to {}", display(output)));
  }
  temporary.keep();
  return summary;
}

// Recorded in the data folder while it is written, so an end by a signal,
// or the next start after a kill, removes what it leaves.
std::optional<core::assets::export_record::Recorded> record_export(core::BackupStore& store,
                                                                   const std::filesystem::path& archive_path) {
  if (!store.database_path()) return std::nullopt;
  auto added =
      core::assets::export_record::Recorded::add(core::assets::data_root_of(*store.database_path()), archive_path);
  if (!added.ok()) {
    support::log::warn(support::log::target::kBackup, "{}", added.error().full());
    return std::nullopt;
  }
  return std::move(added).value();
}

}  // namespace

Result<BackupExportResult> backup_export_command(core::BackupStore& store, const std::string& output_text,
                                                 const ExportOptions& options) {
  QV_TRY(const auto output, path_from_text(output_text));
  QV_TRY(const auto folder, prepare_output(store, output));
  const std::string exported_at = support::format_rfc3339_utc(store.clock().now());
  // The snapshot is as large as the database: it goes where the archive
  // goes, never into the temporary folder, which may be small or in memory.
  QV_TRY_CTX(auto workspace, archive::TempDirectory::create_in(folder),
             fmt::format("create temporary backup workspace in {}", display(folder)));
  // The export puts nothing in the temporary folder, but what a killed
  // reading of an archive left there goes with the next export too.
  core::assets::work_files::remove_dead_temp_folders(archive::system_temp_folder());
  const auto snapshot = workspace.path() / "quenvale.sqlite";
  QV_TRY_CTX(auto lists, store.export_backup_snapshot_head_to(snapshot), "snapshot sqlite database for backup archive");
  // The database copy is deflated on a thread of its own while the items
  // are read and written.
  QV_TRY_CTX(auto snapshot_entry, archive::FileDeflatedAhead::start(snapshot, workspace.path()),
             "write zip entry data/quenvale.sqlite");
  // The items stay in the snapshot: one walk checks them and collects the
  // names the manifest lists; the data file and the notes read them again.
  core::BackupArchiveData head;
  head.schema_version = archive::kSchemaVersion;
  head.exported_at = exported_at;
  head.app_version = build::kVersion;
  head.space_types = std::move(lists.space_types);
  head.spaces = std::move(lists.spaces);
  QV_TRY(const auto walk, item_walk(snapshot));
  // The data file is made and deflated on threads of its own too, from its
  // own reading of the copy, while the first walk checks the items.
  QV_TRY_CTX(auto data_entry,
             archive::FileDeflatedAhead::start_made(data_writer(head, walk), workspace.path(), "data.deflated"),
             "write zip entry data/quenvale.json");
  // One walk, on threads of its own too, checks the items and collects the
  // names the manifest lists while it makes the notes, deflated into a file
  // of the workspace and copied in at their turn. Nothing is written before
  // it has passed.
  QV_TRY(auto asset_names, archive::RecordSpill::create_in(workspace.path(), "asset-names"));
  QV_TRY(auto note_names, archive::RecordSpill::create_in(workspace.path(), "note-names"));
  QV_TRY(auto seen, archive::ScratchIndex::create_in(workspace.path()));
  archive::validation::BackupDataChecker checker(seen);
  ItemsRead read{{}, std::move(asset_names), std::move(note_names)};
  QV_TRY_CTX(auto notes,
             archive::EntriesDeflatedAhead::start(checked_notes(store, walk, head, checker, read), workspace.path(),
                                                  "notes.deflated"),
             "write backup notes");
  QV_CHECK(notes->wait());
  read.counts = checker.counts();
  archive::BackupArchiveManifest manifest;
  manifest.created_at = exported_at;
  manifest.app_version = build::kVersion;
  manifest.counts = read.counts;

  const archive::EntrySource entries =
      [&](const std::function<support::Status(archive::BackupArchiveEntry &&)>& add) -> support::Status {
    QV_CHECK(add({std::string(archive::kManifestEntry), manifest_writer(manifest, read)}));
    QV_CHECK(add({std::string(archive::kDataEntry), std::move(data_entry)}));
    QV_CHECK(add({std::string(archive::kSqliteEntry), std::move(snapshot_entry)}));
    QV_CHECK(add({std::string(archive::kAssetsKeepEntry), std::string()}));
    QV_CHECK(read.asset_names.for_each([&](std::string_view record) -> support::Status {
      auto asset = parse_asset_record(record);
      QV_TRY(auto path, store.resolve_asset_path(asset.name));
      return add({std::string(asset.name), std::move(path), std::move(asset.expected)});
    }));
    return notes->for_each(add);
  };
  QV_TRY_CTX(auto temporary, archive::TempFile::create_in(folder),
             fmt::format("create temporary backup archive in {}", display(folder)));
  const auto recorded = record_export(store, temporary.path());
  // Every entry is checked as it is written: the attachments against their
  // rows, all against the reader's limits. The items were checked by the
  // first walk, from the same copy.
  archive::archive_io::WriteOptions write_options;
  write_options.limits = &options.limits;
  QV_CHECK(archive::archive_io::write_zip_archive(temporary.path(), entries, store.clock(), write_options));
  QV_TRY(auto summary, read_back_and_place(temporary, output, options.limits));
  return BackupExportResult{display(output), std::move(summary)};
}

Result<BackupArchiveSummary> backup_inspect_command(const std::string& input_text,
                                                    const archive::ReaderLimits& limits) {
  QV_TRY(const auto input, path_from_text(input_text));
  QV_TRY(auto contents, archive::read_backup_archive(input, limits));
  return std::move(contents.summary);
}

Result<BackupImportResult> backup_import_command(core::LocalStore& store, const std::string& input_text,
                                                 bool confirm_replace, const ImportOptions& options) {
  if (!store.database_path()) return make_error("backup import needs a store with a database file");
  const std::filesystem::path& database = *store.database_path();
  if (!confirm_replace) return make_error("backup import requires --confirm-replace");
  const auto user_id = stored_user_id(store);
  QV_TRY(const auto input, path_from_text(input_text));
  // Everything but the items is checked here; each item is checked as the
  // replacing transaction reads it, which a refused one ends unwritten.
  QV_TRY(auto contents, archive::read_backup_archive(input, options.limits, archive::ItemCheck::as_used));

  const auto rollback = archive::manifest::rollback_path_for(database, store.clock());
  QV_CHECK(store.snapshot_database_to(rollback), "create rollback snapshot before backup import");
  // A refused import leaves the data as they were, so the copy it took is
  // removed and none of the older ones: they stay the user's way back.
  RollbackCopy copy(rollback);
  QV_TRY_CTX(auto staged, archive::assets::stage_asset_files(store, contents.asset_files, options.fault_probe),
             "stage backup asset files");
  {
    // From here a killed import is settled by the next opening of the store.
    auto marker = probe(options, "marker");
    QV_CHECK(std::move(marker), "stage backup asset files");
    QV_TRY_CTX(auto switching, core::assets::import_switch::Marker::write(folder_of(database), staged.directory.path()),
               "stage backup asset files");
    auto replaced = probe(options, "replace");
    std::optional<support::Error> refused;
    if (replaced.ok()) {
      replaced = store.replace_with_backup_data(
          contents.data,
          [&](const core::BackupItemVisitor& visit) {
            return archive::for_each_archive_item(contents, visit, refused);
          },
          switching.id());
    }
    // The archive's own fault is told in its words, as a check before the import tells it.
    if (refused && !replaced.ok()) return std::move(*refused);
    QV_CHECK(std::move(replaced), "replace local data from backup archive");
    auto committed = archive::assets::commit_staged_asset_files(store, std::move(staged), options.fault_probe);
    if (!committed.ok()) {
      auto restored = store.restore_database_from_snapshot(rollback);
      if (restored.ok()) return std::move(committed).error().context("restore backup asset files");
      // The copy is now the only whole form of the old data.
      copy.keep();
      return std::move(committed).error().context(
          fmt::format("restore backup asset files; rollback restore failed: {}", restored.error().full()));
    }
    copy.keep();
    static_cast<void>(probe(options, "settle"));  // a crash point only: the import has happened
  }
  core::assets::work_files::prune_import_rollbacks(folder_of(rollback));
  if (auto cleaned = store.cleanup_orphaned_item_asset_files(); !cleaned.ok()) {
    log::warn(log::target::kAssets, "orphan asset cleanup after backup import failed: {}", cleaned.error().full());
  }
  if (auto trimmed = store.cleanup_item_asset_thumbnail_cache_with_limits(
          core::assets::cleanup::kThumbnailCacheMaxBytes, core::assets::cleanup::kThumbnailCacheTargetBytes);
      !trimmed.ok()) {
    log::warn(log::target::kAssets, "thumbnail cache cleanup after backup import failed: {}", trimmed.error().full());
  }
  BackupImportResult result{display(input), display(rollback), std::move(contents.summary)};
  contents.asset_files.directory.remove();
  if (user_id && options.delete_sync_tokens) options.delete_sync_tokens(*user_id);
  return result;
}

}  // namespace quenvale::commands::application::backup_service
