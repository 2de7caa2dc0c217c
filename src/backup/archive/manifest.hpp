#pragma once
// The backup archive's self-description: the fixed entry names, the manifest
// and its counts, the summary and the two command results, the Markdown note
// of every item, and the path rules of export and import (never over the live
// database; the rollback copy's name).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup_records.hpp"
#include "core/store_handle.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::backup::archive {

using support::Result;
using support::Status;

inline constexpr std::string_view kFormatName = "quenvale-backup";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kSchemaVersion = 3;
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kDataEntry = "data/quenvale.json";
inline constexpr std::string_view kSqliteEntry = "data/quenvale.sqlite";
inline constexpr std::string_view kAssetsRoot = "assets/";
inline constexpr std::string_view kAssetsKeepEntry = "assets/.keep";
inline constexpr std::string_view kAssetItemsPrefix = "assets/items/";
inline constexpr std::string_view kNotesRoot = "notes/";
inline constexpr std::string_view kChecksumsEntry = "checksums.sha256";

struct BackupArchiveCounts {
  std::uint64_t spaces = 0;
  std::uint64_t archived_spaces = 0;
  std::uint64_t items = 0;
  std::uint64_t deleted_items = 0;

  bool operator==(const BackupArchiveCounts&) const = default;
};

struct BackupArchiveManifest {
  std::string format = std::string(kFormatName);
  std::uint32_t format_version = kFormatVersion;
  std::string created_at;
  std::string app_version;
  std::string data_path = std::string(kDataEntry);
  std::string sqlite_path = std::string(kSqliteEntry);
  std::string assets_root = std::string(kAssetsRoot);
  std::string notes_root = std::string(kNotesRoot);
  std::vector<std::string> files;
  BackupArchiveCounts counts;
  bool plaintext = true;

  bool operator==(const BackupArchiveManifest&) const = default;
};

// The summary and the two command results are shared records (core/types.hpp).
using core::BackupArchiveSummary;
using core::BackupExportResult;
using core::BackupImportResult;

namespace manifest {

// Spaces, archived Spaces, items and deleted items of the data.
BackupArchiveCounts counts_for(const core::BackupArchiveData& data);

BackupArchiveSummary summary_for_archive(const BackupArchiveManifest& manifest, const core::BackupArchiveData& data,
                                         bool has_sqlite_snapshot);

// Pretty JSON (two-space indent, no final newline), keys in the format's order.
std::string encode_manifest(const BackupArchiveManifest& manifest);
// Strict: required keys, exact types, no duplicate keys, bounded nesting;
// unknown keys are ignored.
Result<BackupArchiveManifest> decode_manifest(std::string_view text);
Result<core::BackupArchiveData> decode_data(std::string_view text);
// The same from a byte source, holding one value at a time; without
// `keep_files` the file list is checked and not kept (`files` stays empty).
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
Result<BackupArchiveManifest> decode_manifest_stream(const ByteSource& source, bool keep_files = false);
// A source over a text held in memory.
ByteSource text_source(std::string_view text);

// Compact JSON replies of the commands, written from the record field table.
using core::serialize_backup_export_result;
using core::serialize_backup_import_result;
using core::serialize_backup_summary;

// ---- item notes ----

std::string note_path_for_item(const core::ConsumableItem& item);
std::string markdown_for_item(const core::ConsumableItem& item);
void push_front_matter_line(std::string& note, std::string_view key, const std::optional<std::string>& value);

// ---- paths ----

// Refuses an output path that resolves to the store's database file, or to
// one of its -wal, -shm and -journal companions, or into its assets folder.
Status reject_active_database_output(const core::BackupStore& store, const std::filesystem::path& output);

// "quenvale.rollback-{%Y%m%d-%H%M%S}-{uuid}.sqlite" beside the database.
std::filesystem::path rollback_path_for(const std::filesystem::path& database_path,
                                        const support::Clock& clock = support::system_clock());

}  // namespace manifest

// Lower-case slug of a text for note names (at most about 48 bytes), or none.
std::optional<std::string> note_slug(std::string_view text);

// The real path of an existing path; else the real parent joined with the
// last component.
Result<std::filesystem::path> resolve_path_for_compare(const std::filesystem::path& path);

}  // namespace quenvale::backup::archive
