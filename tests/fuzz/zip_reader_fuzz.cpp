// Fuzzes the ZIP reader and the backup entry reader above it. Whatever the
// bytes, every call answers a value or an error with a text, and the
// decompressed output stays inside the limits given.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backup/archive/archive_io.hpp"
#include "backup/archive/zip_reader.hpp"

namespace {

namespace archive = quenvale::backup::archive;
namespace zip = archive::zip;
using quenvale::support::UniqueFd;

// An archive lives in a file descriptor; a memory file keeps the disk out.
UniqueFd memory_file(const std::uint8_t* data, std::size_t size) {
  UniqueFd fd(::memfd_create("zip-fuzz", MFD_CLOEXEC));
  if (!fd.valid()) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

template <class T>
void expect_text(const quenvale::support::Result<T>& r) {
  if (!r.ok() && r.error().full().empty()) std::abort();
}

zip::ReadOptions tight_options() {
  zip::ReadOptions options;
  options.decoder_memory_limit = 16ULL * 1024 * 1024;
  return options;
}

// Every entry streamed to its end or its first error, at most `budget` bytes in all.
void stream_entries(const std::uint8_t* data, std::size_t size) {
  auto reader = zip::ZipReader::open(memory_file(data, size), tight_options());
  expect_text(reader);
  if (!reader.ok()) return;
  // Overlapping entries are still streamed below, so the reader meets them too.
  expect_text(reader->check_entries_disjoint());
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t budget = 8ULL * 1024 * 1024;
  for (std::size_t i = 0; i < reader->entry_count() && i < 512; ++i) {
    auto entry = reader->entry(i);
    expect_text(entry);
    if (!entry.ok()) return;
    auto stream = reader->open_entry(*entry);
    expect_text(stream);
    if (!stream.ok()) continue;
    for (;;) {
      auto n = stream->read(buf);
      expect_text(n);
      if (!n.ok() || *n == 0) break;
      if (*n > buf.size()) std::abort();
      if (*n > budget) return;
      budget -= *n;
    }
  }
}

void read_backup_entries(const std::uint8_t* data, std::size_t size) {
  auto reader = zip::ZipReader::open(memory_file(data, size), tight_options());
  if (!reader.ok()) return;
  archive::ReaderLimits limits;
  limits.asset_entry_bytes = 1024 * 1024;
  limits.other_entry_bytes = 1024 * 1024;
  limits.store_entry_bytes = 4ULL * 1024 * 1024;
  expect_text(archive::read_zip_entries(std::make_unique<zip::ZipReader>(std::move(reader).value()), limits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stream_entries(data, size);
  read_backup_entries(data, size);
  return 0;
}
