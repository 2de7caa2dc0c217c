#pragma once
// A streaming ZIP reader of our own: the end-of-central-directory scan (with
// ZIP64), then entries in central-directory order, each decompressed through
// the caller's buffer and checked against its CRC-32 at the end of its stream.
//
// Methods: stored, Deflate (zlib), BZIP2 (libbz2), LZMA and XZ (liblzma, with
// a memory limit on the decoder) and Zstandard (libzstd, default window
// limit). Deflate64 and PPMd have no library here and are refused by name, as
// is every encrypted entry. Nothing is trusted that the file cannot back: the
// entry count must fit the central directory's size, every record and data
// range must lie inside the file, and `check_entries_disjoint` refuses
// entries that share bytes. The central directory is read as it is walked,
// never held whole, so an archive of any size opens in a fixed amount of
// memory; only `check_entries_disjoint` keeps 24 bytes per entry, and only
// for an archive whose entries lie out of directory order.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive::zip {

using support::Result;
using support::Status;

struct ReadOptions {
  // Largest allocation an LZMA or XZ decoder may make (its dictionary).
  std::uint64_t decoder_memory_limit = 256ULL * 1024 * 1024;
};

struct ZipEntry {
  std::size_t index = 0;
  std::string name;  // UTF-8 (names without the UTF-8 flag are read as CP437)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // as declared; the stream decides
  std::uint64_t local_header_offset = 0;
};

class ZipReader;

// The decompressed bytes of one entry. Lives no longer than its reader.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();

  // Up to out.size() bytes; 0 once the entry has ended and its CRC-32 and
  // length matched the central directory. Never answers 0 before the end.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipReader;
  struct Impl;
  explicit ZipEntryStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipReader {
 public:
  static Result<ZipReader> open(support::UniqueFd fd, ReadOptions options = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The number of entries the archive declares (checked against the
  // central directory's size, so it cannot exceed what the file holds).
  [[nodiscard]] std::uint64_t entry_count() const;
  // The archive file's size when it was opened.
  [[nodiscard]] std::uint64_t file_size() const;
  // Fails when two entries' local headers and data share bytes ("zip entries 3
  // and 7 overlap"): one 25 MiB entry named by every record would let a small
  // file stand for gigabytes. Reads every local header; call it before reading
  // any entry.
  Status check_entries_disjoint();
  // Central-directory record `index`; cheapest when visited in order.
  Result<ZipEntry> entry(std::size_t index);
  // Refuses encryption and methods without a decoder; checks the local header.
  Result<ZipEntryStream> open_entry(const ZipEntry& entry);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::backup::archive::zip
