#pragma once
// What a backup archive holds, as its inspection, export and import answer
// it. The JSON writers come from the record field table (core/types.cpp).

#include <cstdint>
#include <string>

namespace quenvale::core {

struct BackupArchiveSummary {
  std::uint32_t format_version = 0;
  std::uint32_t schema_version = 0;
  std::string exported_at;
  std::string app_version;
  std::uint64_t space_count = 0;
  std::uint64_t archived_space_count = 0;
  std::uint64_t item_count = 0;
  std::uint64_t deleted_item_count = 0;
  bool has_sqlite_snapshot = false;
  bool plaintext = false;

  bool operator==(const BackupArchiveSummary&) const = default;
};

struct BackupExportResult {
  std::string output_path;
  BackupArchiveSummary summary;
};

struct BackupImportResult {
  std::string input_path;
  std::string rollback_path;
  BackupArchiveSummary summary;
};

// Compact JSON, keys in field order.
std::string serialize_backup_summary(const BackupArchiveSummary& summary);
std::string serialize_backup_export_result(const BackupExportResult& result);
std::string serialize_backup_import_result(const BackupImportResult& result);

}  // namespace quenvale::core
