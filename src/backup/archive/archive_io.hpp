#pragma once
// Writing and reading backup archives: the entry list written with its
// checksum file, and the reader that turns an archive into checked, decoded
// contents (limits, names, duplicates, checksums, manifest, data, asset files)
// before anything outside its own temporary folder is touched (an import's
// items excepted: see ItemCheck). Entries are
// checked as they stream: the reader stages none of their bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/archive/manifest.hpp"
#include "backup/archive/scratch_index.hpp"
#include "backup/archive/temp_files.hpp"
#include "backup/archive/zip_reader.hpp"
#include "backup/archive/zip_writer.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::backup::archive {

// Writes one entry's bytes piece by piece through `write`.
using EntryWriter = std::function<Status(const std::function<Status(std::string_view)>& write)>;

// A file deflated on a thread of its own (its blocks on several), into a
// file in `folder`, while the entries before it are written; the writer
// takes it at its turn. Its bytes in the archive are those of the file
// written as a path.
class FileDeflatedAhead {
 public:
  static Result<std::shared_ptr<FileDeflatedAhead>> start(const std::filesystem::path& source,
                                                          const std::filesystem::path& folder);
  // The same for the bytes `made` writes on that thread, into the file
  // `name` in `folder`. What `made` reads must outlive this object.
  static Result<std::shared_ptr<FileDeflatedAhead>> start_made(EntryWriter made, const std::filesystem::path& folder,
                                                               std::string_view name);
  FileDeflatedAhead(const FileDeflatedAhead&) = delete;
  FileDeflatedAhead& operator=(const FileDeflatedAhead&) = delete;
  // An unfinished run is stopped and waited for.
  ~FileDeflatedAhead();

  struct Done {
    zip::DeflatedEntry entry;
    std::string sha256;
    int raw = -1;  // the deflated bytes, from offset 0
  };
  // Waits for the run to end.
  Result<Done> wait();

 private:
  FileDeflatedAhead() = default;
  struct Run;
  std::unique_ptr<Run> run_;
};

// An entry's stream deflated earlier, at `offset` in the file `raw`; or in
// memory, in `held`, valid while the entry is added.
struct DeflatedBytes {
  std::shared_ptr<const support::UniqueFd> raw;
  std::uint64_t offset = 0;
  zip::DeflatedEntry entry;
  std::string sha256;
  std::optional<std::string_view> held;
};

// The length and SHA-256 an entry's bytes must have as they are written.
struct ExpectedBytes {
  std::uint64_t size = 0;
  std::string sha256;
};

// One entry to write: bytes held in memory, a file streamed from disk,
// bytes made while they are written, or a file deflated ahead. A file with
// `expected` fails the write unless the bytes written match it.
struct BackupArchiveEntry {
  using Content =
      std::variant<std::string, std::filesystem::path, EntryWriter, std::shared_ptr<FileDeflatedAhead>, DeflatedBytes>;
  BackupArchiveEntry(std::string entry_name, Content entry_content, std::optional<ExpectedBytes> expected_bytes = {})
      : name(std::move(entry_name)), content(std::move(entry_content)), expected(std::move(expected_bytes)) {}

  std::string name;
  Content content;
  std::optional<ExpectedBytes> expected;
};

// Hands the entries to `add` one at a time, in archive order.
using EntrySource = std::function<Status(const std::function<Status(BackupArchiveEntry&&)>& add)>;

// The entries `source` makes (bytes in memory) on a thread of its own,
// deflated a few MiB at a time on several threads into the file `name` in
// `folder`, while the entries before them are written; `for_each` then
// hands them in order, deflated, for the writer to copy. Their bytes in the
// archive are those of the same entries written in memory. What `source`
// reads must outlive this object.
class EntriesDeflatedAhead {
 public:
  static Result<std::unique_ptr<EntriesDeflatedAhead>> start(EntrySource source, const std::filesystem::path& folder,
                                                             std::string_view name);
  EntriesDeflatedAhead(const EntriesDeflatedAhead&) = delete;
  EntriesDeflatedAhead& operator=(const EntriesDeflatedAhead&) = delete;
  // An unfinished run is stopped and waited for.
  ~EntriesDeflatedAhead();
  // Waits for the run to end: how the source ended.
  Status wait();
  // Waits for the run to end, then hands each entry to `add`.
  Status for_each(const std::function<Status(BackupArchiveEntry&&)>& add);

 private:
  EntriesDeflatedAhead() = default;
  struct Run;
  std::unique_ptr<Run> run_;
};

// The reader's limits, inclusive (a value equal to the limit passes). The
// number of entries is bounded by the bytes of the central directory (see
// zip::ReadOptions), never by a count. Nothing of an entry is staged: the
// reader keeps only its name, length and digest.
struct ReaderLimits {
  std::uint64_t asset_entry_bytes = 26'214'400;
  // Notes and entries the reader does not know.
  std::uint64_t other_entry_bytes = 536'870'912;
  // The manifest, the data file, the checksum file and the database copy,
  // which the writer gives ZIP64 sizes: the store's own size, bounded only by
  // the inflation bound below.
  std::uint64_t store_entry_bytes = std::numeric_limits<std::uint64_t>::max();
  // All entries together inflate to at most this many bytes for each byte
  // of the archive file (Deflate reaches 1,032 at most): the work a file can
  // ask for is bounded by its own size.
  std::uint64_t inflate_per_archive_byte = 1100;
  zip::ReadOptions zip;
};

// The archive's entries as the reader found them, read again from the open
// archive when they are needed: the manifest, the data file and the
// checksum file as streams, each attachment as the import installs it.
struct ArchiveAssetFiles {
  TempDirectory directory;  // holds the scratch index only
  ScratchIndex index;
  std::unique_ptr<zip::ZipReader> zip;

  // The asset entry ("assets/items/{itemId}/{file}") of that name.
  Result<std::optional<ScratchIndex::AssetEntry>> find(std::string_view name);
  // Each asset entry in archive order, its bytes streamed from the archive.
  Status for_each(const std::function<Status(std::string_view name, const ScratchIndex::AssetEntry& entry)>& visit);
  // The entry's bytes; the stream fails at its end unless they still have
  // the length and SHA-256 first read.
  Result<manifest::ByteSource> open(std::size_t entry_index, std::uint64_t size, std::string sha256) const;
};

struct ArchiveEntryRef {
  std::size_t index = 0;
  std::uint64_t size = 0;
  std::string sha256;
};

struct BackupArchiveEntries {
  ArchiveAssetFiles asset_files;
  ArchiveEntryRef manifest;
  ArchiveEntryRef data;
  bool has_sqlite_snapshot = false;
};

struct BackupArchiveContents {
  BackupArchiveSummary summary;    // its item counts once the items are checked
  BackupArchiveManifest manifest;  // `files` is checked, not kept
  core::BackupArchiveData data;    // without its items: see `for_each_archive_item`
  ArchiveAssetFiles asset_files;
  ArchiveEntryRef data_entry;
  bool items_checked = true;  // else `for_each_archive_item` checks them as they pass
};

// When the reader checks the data file's items: as it reads the archive, or
// as the one reading that uses them passes (an import, whose replacing
// transaction a refused item ends), so the data file is parsed once. Items
// the text puts before its Space Types and Spaces are checked at once either way.
enum class ItemCheck : std::uint8_t { now, as_used };

namespace archive_io {

// Creates or truncates the file, writes the entries in order and then
// "checksums.sha256" over them.
// Entries held in memory (the notes) are deflated a few MiB at a time on
// several threads, and the blocks of a large entry on several threads too;
// `parallel` false deflates everything in turn on the caller's thread. The
// bytes written are the same either way.
// With `limits`, every entry is held to the reader's limits as it is
// written, so one too large fails before the rest is written; a file with
// `expected` is checked against it as it is hashed. The caller reads the
// finished archive back whole.
struct WriteOptions {
  bool parallel = true;
  const ReaderLimits* limits = nullptr;
};
Status write_zip_archive(const std::filesystem::path& path, const std::vector<BackupArchiveEntry>& entries,
                         const support::Clock& clock = support::system_clock(), WriteOptions options = {});
Status write_zip_archive(const std::filesystem::path& path, const EntrySource& entries,
                         const support::Clock& clock = support::system_clock(), WriteOptions options = {});

// Checks the checksum file (read line by line from the sources `open`
// answers, twice) against every entry of `index`, whose digests are set.
Status verify_checksums(ScratchIndex& index, const std::function<Result<manifest::ByteSource>()>& open);

}  // namespace archive_io

Result<BackupArchiveEntries> read_zip_entries(std::unique_ptr<zip::ZipReader> zip, const ReaderLimits& limits = {});
Result<BackupArchiveContents> read_backup_archive(const std::filesystem::path& path, const ReaderLimits& limits = {},
                                                  ItemCheck check = ItemCheck::now);
// The items of an archive read by `read_backup_archive`, one at a time, in
// order; those left unchecked are checked before `visit` sees them, and the
// files no item named after the last. The archive's own fault goes into
// `refused` and fails the call, a fault of `visit` is answered as it is.
Status for_each_archive_item(BackupArchiveContents& contents, const core::BackupItemVisitor& visit,
                             std::optional<support::Error>& refused);
// A source over an open file's bytes.
manifest::ByteSource file_source(int fd);

}  // namespace quenvale::backup::archive
