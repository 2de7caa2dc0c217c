#pragma once
// A ZIP writer of our own over zlib: file entries only, raw Deflate at the
// default level, one DOS time for every entry, UTF-8 names flagged, sizes and
// CRC-32 patched into the local header once an entry is done (no data
// descriptors), and the ZIP64 records once an offset or the entry count no
// longer fits the classic fields. An entry started with ZIP64 sizes may hold
// any amount; any other of 4 GiB or more is refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/sha256.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive::zip {

using support::Result;
using support::Status;

// The DOS date and time fields (two-second resolution). A time outside
// 1980..2107 is written as 1980-01-01 00:00:00.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1U << 5U) | 1U;
};
DosTime dos_time_utc(support::SystemTime t);

// Whether an entry's local header reserves ZIP64 sizes: for entries that
// may pass 4 GiB, since the header is written before the size is known.
enum class EntrySizes { classic, zip64 };

// An entry's bytes deflated apart, as the writer would deflate them, to be
// written later as they are: what its headers record.
struct DeflatedEntry {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

// An entry's Deflate stream is made of blocks of `kBlockBytes` of its bytes,
// each deflated afresh with the 32 KiB before it as its dictionary and ended
// by a sync flush (the last by the end of the stream). The blocks do not
// depend on each other's output, so several threads may deflate them, and the
// bytes are those of one thread deflating them in turn. An entry of one block
// is plain raw Deflate.
inline constexpr std::size_t kBlockBytes = 512 * 1024;

// Deflates the bytes it is given on `threads` threads (1: on the caller's),
// handing the stream to `sink` in order. Up to a few blocks wait at a time,
// so its memory is bounded by the thread count, not by the entry.
class BlockDeflater {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit BlockDeflater(unsigned threads);
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  ~BlockDeflater();
  Status write(std::span<const std::uint8_t> bytes, const Sink& sink);
  // Ends the entry; the next write starts another.
  Result<DeflatedEntry> finish(const Sink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The threads an entry as large as the store is deflated on.
unsigned deflate_threads();

// Deflates everything `in` reads (until it answers 0) into `out` on
// `threads` threads, with the writer's own settings, so the entry's bytes
// equal those of a serial write; `seen` gets each piece read.
Result<DeflatedEntry> deflate_apart(const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& in, int out,
                                    const std::function<void(std::span<const std::uint8_t>)>& seen,
                                    unsigned threads = 1);

// The same for bytes held in memory, into `out`, entry after entry on one
// Deflate stream, which a thread keeps for all it deflates; an entry of
// several blocks on `threads` threads.
class MemoryDeflater {
 public:
  explicit MemoryDeflater(unsigned threads = 1);
  MemoryDeflater(const MemoryDeflater&) = delete;
  MemoryDeflater& operator=(const MemoryDeflater&) = delete;
  ~MemoryDeflater();
  Result<DeflatedEntry> deflate(std::string_view bytes, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ZipWriter {
 public:
  // Writes from the descriptor's current position on; offsets in the
  // central directory are positions in the file. With `spill`, an empty file
  // open for reading and writing, the central directory waits there rather
  // than in memory, so an archive of any number of entries costs a fixed
  // amount.
  // Entries written through `write` are deflated on `threads` threads.
  static Result<ZipWriter> create(support::UniqueFd fd, DosTime time, support::UniqueFd spill = {},
                                  unsigned threads = 1);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  Status start_entry(std::string_view name, EntrySizes sizes = EntrySizes::classic);
  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view bytes) {
    return write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // A whole entry deflated apart: its headers, then the `raw` file's bytes from `from` on.
  Status add_deflated(std::string_view name, EntrySizes sizes, const DeflatedEntry& deflated, int raw,
                      std::uint64_t from = 0);
  // The same with the deflated bytes in memory.
  Status add_deflated(std::string_view name, EntrySizes sizes, const DeflatedEntry& deflated, std::string_view raw);
  // Writes the central directory, flushes the file to disk and closes it
  // (a failing close is reported).
  Status finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::backup::archive::zip
