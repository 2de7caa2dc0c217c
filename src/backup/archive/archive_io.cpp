#include "backup/archive/archive_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "backup/archive/validation.hpp"
#include "backup/archive/zip_writer.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive {

using support::make_error;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

Result<std::string> write_file_entry(zip::ZipWriter& writer, const std::string& name,
                                     const std::filesystem::path& source) {
  support::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("open {}", display(source)));
  const std::string entry_ctx = fmt::format("write zip entry {}", name);
  support::Sha256 hash;
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errno_error(errno).context("read backup source file").context(entry_ctx);
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    hash.update(chunk);
    auto written = writer.write(chunk);
    if (!written.ok()) return std::move(written).error().context("write backup source file to zip").context(entry_ctx);
  }
  return hash.finish_hex();
}

// The manifest, the data and the checksum file are copied to files and read
// from there as streams; attachments are staged for the import. The data file
// and the database copy both hold the whole store: only the staging space and
// the archive's inflation bound them.
enum class EntryClass { copied, whole_store, asset, other };

EntryClass class_of(std::string_view name) {
  if (name == kManifestEntry || name == kDataEntry || name == kChecksumsEntry) return EntryClass::copied;
  if (name == kSqliteEntry) return EntryClass::whole_store;
  if (name.starts_with(kAssetItemsPrefix)) return EntryClass::asset;
  return EntryClass::other;
}

support::Error too_large(std::string_view name, std::uint64_t limit) {
  return make_error(
      fmt::format("backup entry {} exceeds maximum allowed size of {} bytes", support::text::printable(name), limit));
}

}  // namespace

namespace archive_io {

Status write_zip_archive(const std::filesystem::path& path, const std::vector<BackupArchiveEntry>& entries,
                         const support::Clock& clock) {
  return write_zip_archive(
      path,
      [&entries](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
        for (const auto& entry : entries) QV_CHECK(add(BackupArchiveEntry(entry)));
        return {};
      },
      clock);
}

Status write_zip_archive(const std::filesystem::path& path, const EntrySource& entries, const support::Clock& clock) {
  const auto time = zip::dos_time_utc(clock.now());
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("create backup archive {}", display(path)));
  // The checksum lines and the central directory grow with the number of
  // entries: they wait in files.
  QV_TRY_CTX(auto lines_dir, TempDirectory::create_in(system_temp_folder()), "create backup checksum temp directory");
  const auto spill_path = lines_dir.path() / "central-directory";
  support::UniqueFd spill(::open(spill_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!spill.valid()) {
    return support::errno_error(errno).context(fmt::format("create backup archive spill {}", display(spill_path)));
  }
  QV_TRY_CTX(auto writer, zip::ZipWriter::create(std::move(fd), time, std::move(spill)),
             fmt::format("create backup archive {}", display(path)));
  const auto lines_path = lines_dir.path() / std::string(kChecksumsEntry);
  support::UniqueFd lines_fd(::open(lines_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!lines_fd.valid()) {
    return support::errno_error(errno).context(fmt::format("create backup checksum file {}", display(lines_path)));
  }
  std::string pending;
  const auto flush_lines = [&]() -> Status {
    QV_CHECK(support::write_all_or_error(lines_fd.get(),
                                         {reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()}),
             fmt::format("write backup checksum file {}", display(lines_path)));
    pending.clear();
    return {};
  };
  const auto add_line = [&](const std::string& digest, std::string_view name) -> Status {
    pending += digest;
    pending += "  ";
    pending += name;
    pending += '\n';
    return pending.size() < kChunk ? Status() : flush_lines();
  };
  QV_CHECK(entries([&](BackupArchiveEntry&& entry) -> Status {
    // The data file and the database copy hold the whole store, of any size.
    const EntryClass cls = class_of(entry.name);
    const auto sizes =
        cls == EntryClass::copied || cls == EntryClass::whole_store ? zip::EntrySizes::zip64 : zip::EntrySizes::classic;
    QV_CHECK(writer.start_entry(entry.name, sizes), fmt::format("start zip entry {}", entry.name));
    if (const auto* bytes = std::get_if<std::string>(&entry.content)) {
      QV_CHECK(writer.write(*bytes), fmt::format("write zip entry {}", entry.name));
      return add_line(support::sha256_hex(*bytes), entry.name);
    }
    if (const auto* made = std::get_if<EntryWriter>(&entry.content)) {
      support::Sha256 hash;
      QV_CHECK((*made)([&](std::string_view piece) -> Status {
                 hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                 return writer.write(piece);
               }),
               fmt::format("write zip entry {}", entry.name));
      return add_line(hash.finish_hex(), entry.name);
    }
    QV_TRY(const auto digest, write_file_entry(writer, entry.name, std::get<std::filesystem::path>(entry.content)));
    return add_line(digest, entry.name);
  }));
  QV_CHECK(flush_lines());
  if (const int err = lines_fd.close(); err != 0) {
    return support::errno_error(err).context(fmt::format("write backup checksum file {}", display(lines_path)));
  }
  QV_CHECK(writer.start_entry(kChecksumsEntry, zip::EntrySizes::zip64),
           fmt::format("start zip entry {}", kChecksumsEntry));
  QV_CHECK(write_file_entry(writer, std::string(kChecksumsEntry), lines_path));
  QV_CHECK(writer.finish(), "finish backup archive");
  return {};
}

namespace {

// A checksum line is a digest, two spaces and an entry name; a zip name is
// at most 65,535 bytes, so a longer line can name no entry.
constexpr std::size_t kMaxChecksumLine = 128 * 1024;

// Calls `line` with each line of the file (without its '\n') and whether a
// '\n' ended it.
Status for_each_line(const std::filesystem::path& path, const std::function<Status(std::string_view, bool)>& line) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("open {}", display(path)));
  std::vector<char> buf(kChunk);
  std::string partial;
  const auto too_long = [] {
    return make_error(fmt::format("backup checksum line is longer than {} bytes", kMaxChecksumLine));
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errno_error(errno).context(fmt::format("read {}", display(path)));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      if (partial.size() + nl > kMaxChecksumLine) return too_long();
      if (partial.empty()) {
        QV_CHECK(line(chunk.substr(0, nl), true));
      } else {
        partial.append(chunk.substr(0, nl));
        QV_CHECK(line(partial, true));
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (partial.size() > kMaxChecksumLine) return too_long();
  }
  if (!partial.empty()) QV_CHECK(line(partial, false));
  return {};
}

}  // namespace

Status verify_checksums(ScratchIndex& index, const std::filesystem::path& checksum_file) {
  // A '\n' never falls inside a UTF-8 sequence: line by line is the whole text.
  QV_CHECK(for_each_line(checksum_file, [](std::string_view line, bool) -> Status {
    if (!support::text::is_valid_utf8(line)) {
      return make_error("stream did not contain valid UTF-8").context("decode backup checksum file");
    }
    return {};
  }));
  std::optional<std::string> unknown;  // the first listed name (in byte order) of no entry
  QV_CHECK(for_each_line(checksum_file, [&](std::string_view line, bool ended) -> Status {
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (support::text::is_blank(line)) return {};
    const std::size_t split = line.find("  ");
    if (split == std::string_view::npos) {
      return make_error(fmt::format("invalid checksum line: {}", support::text::printable(line)));
    }
    const std::string_view name = line.substr(split + 2);
    const std::string_view digest = line.substr(0, split);
    QV_TRY(const auto mark, index.mark_listed(name, digest));
    // Two lines for one entry contradict each other, or say nothing more.
    if (mark == ScratchIndex::Mark::again) {
      return make_error(fmt::format("backup checksum file names {} more than once", support::text::printable(name)));
    }
    if (mark == ScratchIndex::Mark::unknown && (!unknown || name < *unknown)) unknown = std::string(name);
    return {};
  }));
  QV_TRY(const auto unlisted, index.first_unlisted_entry(kChecksumsEntry));
  if (unlisted) {
    const std::string shown = support::text::printable(unlisted->name);
    if (unlisted->listing == ScratchIndex::Listing::missing) {
      return make_error(fmt::format("backup checksum missing entry for {}", shown));
    }
    return make_error(fmt::format("backup checksum mismatch for {}", shown));
  }
  if (unknown) {
    return make_error(fmt::format("backup checksum references missing entry {}", support::text::printable(*unknown)));
  }
  return {};
}

}  // namespace archive_io

std::filesystem::path ArchiveAssetFiles::staged_file(std::size_t entry_index) const {
  return directory.path() / fmt::format("asset-{}", entry_index);
}

Result<std::optional<std::filesystem::path>> ArchiveAssetFiles::find(std::string_view name) {
  QV_TRY(const auto found, index.asset_entry(name));
  if (!found) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(staged_file(*found));
}

Status ArchiveAssetFiles::for_each(
    const std::function<Status(std::string_view name, const std::filesystem::path& file)>& visit) {
  return index.for_each_asset_entry(
      [&](std::string_view name, std::size_t entry_index) { return visit(name, staged_file(entry_index)); });
}

namespace {

// What the entries to be staged declare must fit the space free where they
// go; each is then held to its declared size as it is read.
Status check_staging_space(zip::ZipReader& zip, const std::filesystem::path& folder) {
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    QV_TRY_CTX(const auto entry, zip.entry(i), fmt::format("read zip entry {}", i));
    const EntryClass cls = class_of(entry.name);
    if (cls != EntryClass::copied && cls != EntryClass::asset) continue;
    declared = entry.uncompressed_size > UINT64_MAX - declared ? UINT64_MAX : declared + entry.uncompressed_size;
  }
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) {
    return support::errno_error(errno).context(fmt::format("read free space of {}", display(folder)));
  }
  const auto free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (declared > free) {
    return make_error(fmt::format("backup archive needs {} bytes of temporary space, but {} has {} bytes free",
                                  declared, display(folder.parent_path()), free));
  }
  return {};
}

}  // namespace

Result<BackupArchiveEntries> read_zip_entries(zip::ZipReader& zip, const ReaderLimits& limits) {
  const std::uint64_t count = zip.entry_count();
  if (auto disjoint = zip.check_entries_disjoint(); !disjoint.ok()) {
    return make_error("backup archive contains overlapping entries: " + disjoint.error().full());
  }
  QV_TRY_CTX(auto directory, TempDirectory::create_in(system_temp_folder()), "create backup asset temp directory");
  QV_CHECK(check_staging_space(zip, directory.path()));
  QV_TRY(auto index, ScratchIndex::create_in(directory.path()));
  BackupArchiveEntries out{ArchiveAssetFiles{std::move(directory), std::move(index)}, {}, {}, false};
  ScratchIndex& entries = out.asset_files.index;
  std::optional<std::filesystem::path> checksums;
  std::uint64_t total = 0;
  const std::uint64_t inflate_limit =
      std::max(limits.inflate_floor_bytes,
               zip.file_size() > UINT64_MAX / std::max<std::uint64_t>(limits.inflate_per_archive_byte, 1)
                   ? UINT64_MAX
                   : zip.file_size() * limits.inflate_per_archive_byte);
  std::vector<std::uint8_t> buf(kChunk);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string open_ctx = fmt::format("read zip entry {}", i);
    QV_TRY_CTX(const auto entry, zip.entry(i), open_ctx);
    QV_TRY_CTX(auto stream, zip.open_entry(entry), open_ctx);
    const std::string& name = entry.name;
    QV_CHECK(validation::validate_zip_entry_name(name));
    if (name.ends_with('/')) continue;
    const EntryClass cls = class_of(name);
    QV_TRY(const bool fresh, entries.add_entry(i, name, cls == EntryClass::asset));
    if (!fresh) {
      return make_error(fmt::format("backup archive contains duplicate entry: {}", support::text::printable(name)));
    }
    const std::uint64_t limit = cls == EntryClass::copied || cls == EntryClass::whole_store ? limits.store_entry_bytes
                                : cls == EntryClass::asset                                  ? limits.asset_entry_bytes
                                                                                            : limits.other_entry_bytes;
    if (entry.uncompressed_size > limit) return too_large(name, limit);
    std::filesystem::path staged;
    support::UniqueFd staged_fd;
    if (cls == EntryClass::copied || cls == EntryClass::asset) {
      const auto& folder = out.asset_files.directory.path();
      staged = name == kManifestEntry    ? folder / "manifest.json"
               : name == kDataEntry      ? folder / "data.json"
               : name == kChecksumsEntry ? folder / "checksums.sha256"
                                         : out.asset_files.staged_file(i);
      staged_fd = support::UniqueFd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!staged_fd.valid()) {
        return support::errno_error(errno).context(fmt::format("create staged backup asset {}", display(staged)));
      }
    }
    std::uint64_t counted = 0;
    support::Sha256 hash;
    for (;;) {
      QV_TRY_CTX(const std::size_t n, stream.read(buf),
                 fmt::format("read zip entry {}", support::text::printable(name)));
      if (n == 0) break;
      counted += n;
      if (counted > limit) return too_large(name, limit);
      // The stream refuses a length other than the declared one at its end;
      // the staging space was checked against the declared lengths.
      if (counted > entry.uncompressed_size) {
        return make_error("entry size does not match its header")
            .context(fmt::format("read zip entry {}", support::text::printable(name)));
      }
      total += n;
      if (total > inflate_limit) {
        return make_error(fmt::format("backup archive inflates to more than {} bytes, {} for each byte of the file",
                                      inflate_limit, limits.inflate_per_archive_byte));
      }
      const std::span<const std::uint8_t> chunk(buf.data(), n);
      hash.update(chunk);
      if (staged_fd.valid()) {
        QV_CHECK(support::write_all_or_error(staged_fd.get(), chunk),
                 fmt::format("write staged backup asset {}", display(staged)));
      }
    }
    if (staged_fd.valid()) {
      if (const int err = staged_fd.close(); err != 0) {
        return support::errno_error(err).context(fmt::format("write staged backup asset {}", display(staged)));
      }
      if (name == kManifestEntry) {
        out.manifest_file = staged;
      } else if (name == kDataEntry) {
        out.data_file = staged;
      } else if (name == kChecksumsEntry) {
        checksums = staged;
      }
    }
    QV_CHECK(entries.set_entry_digest(i, hash.finish_hex()));
  }
  auto missing = [](std::string_view name) {
    return make_error(fmt::format("backup archive missing required entry: {}", name));
  };
  if (!checksums) return missing(kChecksumsEntry);
  QV_CHECK(archive_io::verify_checksums(entries, *checksums));
  QV_TRY(const bool has_manifest, entries.has_entry(kManifestEntry));
  if (!has_manifest) return missing(kManifestEntry);
  QV_TRY(const bool has_data, entries.has_entry(kDataEntry));
  if (!has_data) return missing(kDataEntry);
  QV_TRY(out.has_sqlite_snapshot, entries.has_entry(kSqliteEntry));
  return out;
}

manifest::ByteSource file_source(int fd) {
  return [fd](std::span<std::uint8_t> out) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return support::errno_error(errno);
    }
  };
}

namespace {

Result<support::UniqueFd> open_copy(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("open {}", display(path)));
  return fd;
}

// Reads the data copy, its items one at a time. A fault of `visit` is
// answered as it is; one of the text itself under `context`.
Result<core::BackupArchiveData> stream_data(const std::filesystem::path& path, const core::BackupItemVisitor& visit,
                                            std::string_view context) {
  QV_TRY_CTX(auto fd, open_copy(path), std::string(context));
  std::optional<support::Error> refused;
  auto read = core::read_backup_archive_data_stream(file_source(fd.get()), [&](core::ConsumableItem&& item) -> Status {
    auto st = visit(std::move(item));
    if (!st.ok()) {
      refused = std::move(st).error();
      return make_error("item refused");
    }
    return {};
  });
  if (refused) return std::move(*refused);
  if (!read.ok()) return std::move(read).error().context(std::string(context));
  return std::move(read).value();
}

Status for_each_archive_item(const std::filesystem::path& data_file, const core::BackupItemVisitor& visit) {
  QV_TRY(auto head, stream_data(data_file, visit, "decode quenvale backup json"));
  static_cast<void>(head);
  return {};
}

}  // namespace

Result<BackupArchiveContents> read_backup_archive(const std::filesystem::path& path, const ReaderLimits& limits) {
  // Non-blocking, so a FIFO is refused by the zip reader instead of hanging here.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return support::errno_error(errno).context(fmt::format("open backup archive {}", display(path)));
  }
  QV_TRY_CTX(auto zip, zip::ZipReader::open(std::move(fd), limits.zip), "open backup zip");
  QV_TRY(auto entries, read_zip_entries(zip, limits));
  BackupArchiveManifest manifest;
  {
    QV_TRY_CTX(auto manifest_fd, open_copy(entries.manifest_file), "decode backup manifest");
    QV_TRY_CTX(manifest, manifest::decode_manifest_stream(file_source(manifest_fd.get())), "decode backup manifest");
  }
  QV_CHECK(validation::validate_manifest(manifest));
  // The Space Types and Spaces are read first, wherever the text puts them;
  // then each item is checked against them as it passes, its files included.
  validation::BackupDataChecker checker(entries.asset_files.index, &entries.asset_files);
  QV_TRY(auto head,
         stream_data(
             entries.data_file, [](core::ConsumableItem&&) { return Status(); }, "decode quenvale backup json"));
  QV_CHECK(checker.head(head));
  QV_CHECK(for_each_archive_item(entries.data_file, [&](core::ConsumableItem&& item) { return checker.item(item); }));
  QV_CHECK(checker.finish());
  BackupArchiveSummary summary = manifest::summary_for_archive(manifest, head, entries.has_sqlite_snapshot);
  summary.item_count = checker.counts().items;
  summary.deleted_item_count = checker.counts().deleted_items;
  auto data_file = entries.data_file;
  return BackupArchiveContents{std::move(summary), std::move(manifest), std::move(head), std::move(entries.asset_files),
                               std::move(data_file)};
}

Status for_each_archive_item(const BackupArchiveContents& contents, const core::BackupItemVisitor& visit) {
  return for_each_archive_item(contents.data_file, visit);
}

}  // namespace quenvale::backup::archive
