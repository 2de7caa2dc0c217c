#pragma once
// Writing and reading backup archives: the entry list written with its
// checksum file, and the reader that turns an archive into checked, decoded
// contents (limits, names, duplicates, checksums, manifest, data, asset files)
// before anything outside its own temporary folder is touched.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/archive/manifest.hpp"
#include "backup/archive/temp_files.hpp"
#include "backup/archive/zip_reader.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::backup::archive {

// One entry to write: bytes held in memory or a file streamed from disk.
struct BackupArchiveEntry {
  std::string name;
  std::variant<std::string, std::filesystem::path> content;
};

// The reader's limits, inclusive (a value equal to the limit passes).
struct ReaderLimits {
  std::uint64_t max_entries = 50'000;
  std::uint64_t memory_entry_bytes = 67'108'864;
  // "data/quenvale.json" renders the whole store, as the SQLite copy beside
  // it holds it: it gets that entry's limit, so every store exports.
  std::uint64_t data_entry_bytes = 536'870'912;
  std::uint64_t asset_entry_bytes = 26'214'400;
  std::uint64_t other_entry_bytes = 536'870'912;
  std::uint64_t total_bytes = 4'294'967'296;
  zip::ReadOptions zip;
};

struct ArchiveAssetFiles {
  TempDirectory directory;
  // Entry name ("assets/items/{itemId}/{file}") to its "asset-{n}" file.
  std::map<std::string, std::filesystem::path> files;
};

struct BackupArchiveEntries {
  std::string manifest_bytes;
  std::string data_bytes;
  ArchiveAssetFiles asset_files;
  bool has_sqlite_snapshot = false;
};

struct BackupArchiveContents {
  BackupArchiveSummary summary;
  BackupArchiveManifest manifest;
  core::BackupArchiveData data;
  ArchiveAssetFiles asset_files;
};

namespace archive_io {

// Creates or truncates the file, writes the entries in order and then
// "checksums.sha256" over them.
Status write_zip_archive(const std::filesystem::path& path, const std::vector<BackupArchiveEntry>& entries,
                         const support::Clock& clock = support::system_clock());

// `digests` maps every entry read to its hexadecimal SHA-256.
Status verify_checksums(const std::map<std::string, std::string>& digests, std::string_view checksum_bytes);

}  // namespace archive_io

Result<BackupArchiveEntries> read_zip_entries(zip::ZipReader& zip, const ReaderLimits& limits = {});
Result<BackupArchiveContents> read_backup_archive(const std::filesystem::path& path, const ReaderLimits& limits = {});

}  // namespace quenvale::backup::archive
