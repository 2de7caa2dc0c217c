#pragma once
// Writing and reading backup archives: the entry list written with its
// checksum file, and the reader that turns an archive into checked, decoded
// contents (limits, names, duplicates, checksums, manifest, data, asset files)
// before anything outside its own temporary folder is touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/archive/manifest.hpp"
#include "backup/archive/scratch_index.hpp"
#include "backup/archive/temp_files.hpp"
#include "backup/archive/zip_reader.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::backup::archive {

// Writes one entry's bytes piece by piece through `write`.
using EntryWriter = std::function<Status(const std::function<Status(std::string_view)>& write)>;

// One entry to write: bytes held in memory, a file streamed from disk, or
// bytes made while they are written.
struct BackupArchiveEntry {
  std::string name;
  std::variant<std::string, std::filesystem::path, EntryWriter> content;
};

// Hands the entries to `add` one at a time, in archive order.
using EntrySource = std::function<Status(const std::function<Status(BackupArchiveEntry&&)>& add)>;

// The reader's limits, inclusive (a value equal to the limit passes). The
// number of entries is bounded by the bytes of the central directory (see
// zip::ReadOptions), never by a count. Everything staged (the manifest, the
// data and checksum files, the attachments) must fit, as the entries
// declare it, in the space free in the temporary folder.
struct ReaderLimits {
  std::uint64_t asset_entry_bytes = 26'214'400;
  // Notes and entries the reader does not know.
  std::uint64_t other_entry_bytes = 536'870'912;
  // The manifest, the data file, the checksum file and the database copy,
  // which the writer gives ZIP64 sizes: the store's own size, bounded only by
  // the staging space and the inflation bound below.
  std::uint64_t store_entry_bytes = std::numeric_limits<std::uint64_t>::max();
  // All entries together inflate to at most this many bytes for each byte
  // of the archive file (Deflate reaches 1,032 at most), or `inflate_floor_bytes`
  // when that is more: the work a small file can ask for is bounded by its size.
  std::uint64_t inflate_per_archive_byte = 1100;
  std::uint64_t inflate_floor_bytes = 4'294'967'296;
  zip::ReadOptions zip;
};

struct ArchiveAssetFiles {
  TempDirectory directory;
  // Every entry of the archive, in a file inside `directory`; an asset entry
  // ("assets/items/{itemId}/{file}") with index n is staged as "asset-{n}".
  ScratchIndex index;

  [[nodiscard]] std::filesystem::path staged_file(std::size_t entry_index) const;
  // The staged file of the asset entry of that name.
  Result<std::optional<std::filesystem::path>> find(std::string_view name);
  Status for_each(const std::function<Status(std::string_view name, const std::filesystem::path& file)>& visit);
};

struct BackupArchiveEntries {
  ArchiveAssetFiles asset_files;
  // Copies of the manifest and the data file inside `asset_files.directory`.
  std::filesystem::path manifest_file;
  std::filesystem::path data_file;
  bool has_sqlite_snapshot = false;
};

struct BackupArchiveContents {
  BackupArchiveSummary summary;
  BackupArchiveManifest manifest;  // `files` is checked, not kept
  core::BackupArchiveData data;    // without its items: see `for_each_archive_item`
  ArchiveAssetFiles asset_files;
  std::filesystem::path data_file;  // the checked copy inside `asset_files.directory`
};

namespace archive_io {

// Creates or truncates the file, writes the entries in order and then
// "checksums.sha256" over them.
Status write_zip_archive(const std::filesystem::path& path, const std::vector<BackupArchiveEntry>& entries,
                         const support::Clock& clock = support::system_clock());
Status write_zip_archive(const std::filesystem::path& path, const EntrySource& entries,
                         const support::Clock& clock = support::system_clock());

// Checks the checksum file (read line by line from `checksum_file`) against
// every entry of `index`, whose digests are set.
Status verify_checksums(ScratchIndex& index, const std::filesystem::path& checksum_file);

}  // namespace archive_io

Result<BackupArchiveEntries> read_zip_entries(zip::ZipReader& zip, const ReaderLimits& limits = {});
Result<BackupArchiveContents> read_backup_archive(const std::filesystem::path& path, const ReaderLimits& limits = {});
// The items of an archive read by `read_backup_archive`, one at a time, in order.
Status for_each_archive_item(const BackupArchiveContents& contents, const core::BackupItemVisitor& visit);
// A source over an open file's bytes.
manifest::ByteSource file_source(int fd);

}  // namespace quenvale::backup::archive
