#include "backup/archive/archive_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "backup/archive/record_spill.hpp"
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

Result<ExpectedBytes> write_file_entry(zip::ZipWriter& writer, const std::string& name,
                                       const std::filesystem::path& source) {
  support::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("open {}", display(source)));
  const std::string entry_ctx = fmt::format("write zip entry {}", name);
  support::Sha256 hash;
  std::uint64_t size = 0;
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
    size += chunk.size();
    auto written = writer.write(chunk);
    if (!written.ok()) return std::move(written).error().context("write backup source file to zip").context(entry_ctx);
  }
  return ExpectedBytes{size, hash.finish_hex()};
}

// The manifest, the data and the checksum file are read as streams from the
// archive; attachments are checked by their digests. The data file and the
// database copy both hold the whole store: only the archive's inflation
// bound limits them.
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

std::uint64_t limit_of(EntryClass cls, const ReaderLimits& limits) {
  return cls == EntryClass::copied || cls == EntryClass::whole_store ? limits.store_entry_bytes
         : cls == EntryClass::asset                                  ? limits.asset_entry_bytes
                                                                     : limits.other_entry_bytes;
}

support::Error inflates_too_much(const ReaderLimits& limits) {
  return make_error(fmt::format("backup archive inflates to more than {} bytes for each of its own bytes",
                                limits.inflate_per_archive_byte));
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

struct FileDeflatedAhead::Run {
  support::UniqueFd source;
  support::UniqueFd raw;
  std::atomic<bool> stop{false};
  std::optional<Result<Done>> result;
  std::thread thread;
};

Result<std::shared_ptr<FileDeflatedAhead>> FileDeflatedAhead::start(const std::filesystem::path& source,
                                                                    const std::filesystem::path& folder) {
  auto run = std::make_unique<Run>();
  run->source = support::UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!run->source.valid()) return support::errno_error(errno).context(fmt::format("open {}", display(source)));
  // The folder is the caller's workspace: the copy goes with it.
  const auto raw = folder / (source.filename().string() + ".deflated");
  run->raw = support::UniqueFd(::open(raw.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!run->raw.valid()) return support::errno_error(errno).context(fmt::format("create {}", display(raw)));
  std::shared_ptr<FileDeflatedAhead> ahead(new FileDeflatedAhead());
  Run& r = *run;
  r.thread = std::thread([&r, shown = display(source)] {
    support::Sha256 hash;
    const auto read = [&r](std::span<std::uint8_t> out) -> Result<std::size_t> {
      if (r.stop.load(std::memory_order_relaxed)) return make_error("stopped");
      for (;;) {
        const ssize_t n = ::read(r.source.get(), out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return support::errno_error(errno);
      }
    };
    auto deflated = zip::deflate_apart(
        read, r.raw.get(), [&hash](std::span<const std::uint8_t> piece) { hash.update(piece); },
        zip::deflate_threads());
    if (!deflated.ok()) {
      r.result.emplace(std::move(deflated).error().context(fmt::format("deflate {}", shown)));
      return;
    }
    r.result.emplace(Done{*deflated, hash.finish_hex(), r.raw.get()});
  });
  ahead->run_ = std::move(run);
  return ahead;
}

Result<std::shared_ptr<FileDeflatedAhead>> FileDeflatedAhead::start_made(EntryWriter made,
                                                                         const std::filesystem::path& folder,
                                                                         std::string_view name) {
  auto run = std::make_unique<Run>();
  const auto raw = folder / std::string(name);
  run->raw = support::UniqueFd(::open(raw.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!run->raw.valid()) return support::errno_error(errno).context(fmt::format("create {}", display(raw)));
  std::shared_ptr<FileDeflatedAhead> ahead(new FileDeflatedAhead());
  Run& r = *run;
  r.thread = std::thread([&r, made = std::move(made)] {
    support::Sha256 hash;
    zip::BlockDeflater deflater(zip::deflate_threads());
    const zip::BlockDeflater::Sink sink = [&r](std::string_view piece) {
      return support::write_all_or_error(r.raw.get(),
                                         {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    };
    auto wrote = made([&](std::string_view piece) -> Status {
      if (r.stop.load(std::memory_order_relaxed)) return make_error("stopped");
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
      hash.update(bytes);
      return deflater.write(bytes, sink);
    });
    if (!wrote.ok()) {
      r.result.emplace(std::move(wrote).error());
      return;
    }
    auto deflated = deflater.finish(sink);
    if (!deflated.ok()) {
      r.result.emplace(std::move(deflated).error());
      return;
    }
    r.result.emplace(Done{*deflated, hash.finish_hex(), r.raw.get()});
  });
  ahead->run_ = std::move(run);
  return ahead;
}

FileDeflatedAhead::~FileDeflatedAhead() {
  if (!run_ || !run_->thread.joinable()) return;
  run_->stop = true;
  run_->thread.join();
}

Result<FileDeflatedAhead::Done> FileDeflatedAhead::wait() {
  if (run_->thread.joinable()) run_->thread.join();
  if (!run_->result) return make_error("the deflated copy was already taken");
  return *run_->result;
}

namespace archive_io {

Status write_zip_archive(const std::filesystem::path& path, const std::vector<BackupArchiveEntry>& entries,
                         const support::Clock& clock, WriteOptions options) {
  return write_zip_archive(
      path,
      [&entries](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
        for (const auto& entry : entries) QV_CHECK(add(BackupArchiveEntry(entry)));
        return {};
      },
      clock, options);
}

namespace {

// In-memory entries waiting to be deflated together.
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;

struct HeldEntry {
  std::string name;
  zip::EntrySizes sizes = zip::EntrySizes::classic;
  std::string bytes;
  std::string raw;
  zip::DeflatedEntry deflated;
  std::string sha256;
  Status status;

  void deflate(zip::MemoryDeflater& deflater) {
    auto d = deflater.deflate(bytes, raw);
    if (!d.ok()) {
      status = std::move(d).error();
      return;
    }
    deflated = *d;
    sha256 = support::sha256_hex(bytes);
  }
};

void deflate_all(std::vector<HeldEntry>& batch) {
  if (batch.empty()) return;
  // An entry alone in its batch (a note of a long body) is deflated in
  // blocks on the threads instead.
  if (batch.size() == 1) {
    zip::MemoryDeflater deflater(zip::deflate_threads());
    batch.front().deflate(deflater);
    return;
  }
  const unsigned threads = std::min<unsigned>(zip::deflate_threads(), static_cast<unsigned>(batch.size()));
  std::atomic<std::size_t> next{0};
  const auto work = [&batch, &next] {
    zip::MemoryDeflater deflater;
    for (std::size_t i = next++; i < batch.size(); i = next++) batch[i].deflate(deflater);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
}

}  // namespace

Status write_zip_archive(const std::filesystem::path& path, const EntrySource& entries, const support::Clock& clock,
                         WriteOptions options) {
  const auto time = zip::dos_time_utc(clock.now());
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("create backup archive {}", display(path)));
  // The checksum lines and the central directory grow with the number of
  // entries: they wait in files beside the archive.
  const auto beside = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  QV_TRY_CTX(auto lines_dir, TempDirectory::create_in(beside), "create backup checksum temp directory");
  const auto spill_path = lines_dir.path() / "central-directory";
  support::UniqueFd spill(::open(spill_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!spill.valid()) {
    return support::errno_error(errno).context(fmt::format("create backup archive spill {}", display(spill_path)));
  }
  QV_TRY_CTX(
      auto writer,
      zip::ZipWriter::create(std::move(fd), time, std::move(spill), options.parallel ? zip::deflate_threads() : 1),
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
  // Each entry is held to the reader's limits as it is written, so an entry
  // too large fails before the rest is written.
  const auto written = [&](std::string_view name, std::uint64_t size) -> Status {
    if (options.limits == nullptr) return {};
    const std::uint64_t limit = limit_of(class_of(name), *options.limits);
    if (size > limit) return too_large(name, limit);
    return {};
  };
  std::vector<HeldEntry> held;
  std::size_t held_bytes = 0;
  const auto write_held = [&]() -> Status {
    if (held.empty()) return {};
    deflate_all(held);
    for (auto& e : held) {
      const std::string ctx = fmt::format("write zip entry {}", e.name);
      QV_CHECK(std::move(e.status), ctx);
      QV_CHECK(written(e.name, e.deflated.uncompressed));
      QV_CHECK(writer.add_deflated(e.name, e.sizes, e.deflated, e.raw), ctx);
      QV_CHECK(add_line(e.sha256, e.name));
    }
    held.clear();
    held_bytes = 0;
    return {};
  };
  QV_CHECK(entries([&](BackupArchiveEntry&& entry) -> Status {
    // The data file and the database copy hold the whole store, of any size.
    const EntryClass cls = class_of(entry.name);
    const auto sizes =
        cls == EntryClass::copied || cls == EntryClass::whole_store ? zip::EntrySizes::zip64 : zip::EntrySizes::classic;
    if (auto* bytes = std::get_if<std::string>(&entry.content); bytes != nullptr && options.parallel) {
      held_bytes += bytes->size();
      held.push_back(HeldEntry{std::move(entry.name), sizes, std::move(*bytes), {}, {}, {}, {}});
      return held_bytes < kBatchBytes ? Status() : write_held();
    }
    // Archive order: what waits goes first.
    QV_CHECK(write_held());
    if (const auto* deflated = std::get_if<DeflatedBytes>(&entry.content)) {
      QV_CHECK(written(entry.name, deflated->entry.uncompressed));
      QV_CHECK(deflated->held
                   ? writer.add_deflated(entry.name, sizes, deflated->entry, *deflated->held)
                   : writer.add_deflated(entry.name, sizes, deflated->entry, deflated->raw->get(), deflated->offset),
               fmt::format("write zip entry {}", entry.name));
      return add_line(deflated->sha256, entry.name);
    }
    if (const auto* ahead = std::get_if<std::shared_ptr<FileDeflatedAhead>>(&entry.content)) {
      QV_TRY_CTX(const auto done, (*ahead)->wait(), fmt::format("write zip entry {}", entry.name));
      QV_CHECK(written(entry.name, done.entry.uncompressed));
      QV_CHECK(writer.add_deflated(entry.name, sizes, done.entry, done.raw),
               fmt::format("write zip entry {}", entry.name));
      return add_line(done.sha256, entry.name);
    }
    QV_CHECK(writer.start_entry(entry.name, sizes), fmt::format("start zip entry {}", entry.name));
    if (const auto* bytes = std::get_if<std::string>(&entry.content)) {
      QV_CHECK(writer.write(*bytes), fmt::format("write zip entry {}", entry.name));
      QV_CHECK(written(entry.name, bytes->size()));
      return add_line(support::sha256_hex(*bytes), entry.name);
    }
    if (const auto* made = std::get_if<EntryWriter>(&entry.content)) {
      support::Sha256 hash;
      std::uint64_t size = 0;
      QV_CHECK((*made)([&](std::string_view piece) -> Status {
                 hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                 size += piece.size();
                 return writer.write(piece);
               }),
               fmt::format("write zip entry {}", entry.name));
      QV_CHECK(written(entry.name, size));
      return add_line(hash.finish_hex(), entry.name);
    }
    QV_TRY(const auto bytes, write_file_entry(writer, entry.name, std::get<std::filesystem::path>(entry.content)));
    // What went into the archive is what its record says, or the record is
    // not this file's any more: hashed as written, nothing is read twice.
    if (entry.expected && bytes.size != entry.expected->size) {
      return make_error(
          fmt::format("backup asset {} size does not match metadata", support::text::printable(entry.name)));
    }
    if (entry.expected && bytes.sha256 != entry.expected->sha256) {
      return make_error(
          fmt::format("backup asset {} checksum does not match metadata", support::text::printable(entry.name)));
    }
    QV_CHECK(written(entry.name, bytes.size));
    return add_line(bytes.sha256, entry.name);
  }));
  QV_CHECK(write_held());
  QV_CHECK(flush_lines());
  if (const int err = lines_fd.close(); err != 0) {
    return support::errno_error(err).context(fmt::format("write backup checksum file {}", display(lines_path)));
  }
  QV_CHECK(writer.start_entry(kChecksumsEntry, zip::EntrySizes::zip64),
           fmt::format("start zip entry {}", kChecksumsEntry));
  QV_TRY(const auto lines, write_file_entry(writer, std::string(kChecksumsEntry), lines_path));
  QV_CHECK(written(kChecksumsEntry, lines.size));
  QV_CHECK(writer.finish(), "finish backup archive");
  return {};
}

}  // namespace archive_io

// Smaller than a writer's batch: two are held, beside the other entries' work.
constexpr std::size_t kAheadBatchBytes = 1024 * 1024;
// The deflated entries are read back through a window of this size.
constexpr std::size_t kAheadWindowBytes = 1024 * 1024;

struct EntriesDeflatedAhead::Run {
  std::shared_ptr<support::UniqueFd> raw;
  std::optional<RecordSpill> records;
  std::atomic<bool> stop{false};
  Status result;
  std::thread thread;
};

namespace {

// An entry deflated ahead as its spilled record: where its stream starts,
// its CRC-32, sizes and SHA-256, then its name.
std::string deflated_record(std::uint64_t offset, const zip::DeflatedEntry& d, std::string_view sha256,
                            std::string_view name) {
  return fmt::format("{} {} {} {} {} {}", offset, d.crc, d.compressed, d.uncompressed, sha256, name);
}

Result<BackupArchiveEntry> parse_deflated_record(std::string_view record,
                                                 const std::shared_ptr<const support::UniqueFd>& raw) {
  DeflatedBytes out;
  out.raw = raw;
  std::array<std::uint64_t, 4> numbers{};
  for (auto& n : numbers) {
    const std::size_t space = record.find(' ');
    if (space == std::string_view::npos) return make_error("a deflated entry's record is cut short");
    n = std::strtoull(std::string(record.substr(0, space)).c_str(), nullptr, 10);
    record.remove_prefix(space + 1);
  }
  const std::size_t space = record.find(' ');
  if (space == std::string_view::npos) return make_error("a deflated entry's record is cut short");
  out.offset = numbers[0];
  out.entry = {static_cast<std::uint32_t>(numbers[1]), numbers[2], numbers[3]};
  out.sha256 = std::string(record.substr(0, space));
  return BackupArchiveEntry(std::string(record.substr(space + 1)), std::move(out));
}

}  // namespace

Result<std::unique_ptr<EntriesDeflatedAhead>> EntriesDeflatedAhead::start(EntrySource source,
                                                                          const std::filesystem::path& folder,
                                                                          std::string_view name) {
  auto run = std::make_unique<Run>();
  const auto raw = folder / std::string(name);
  run->raw = std::make_shared<support::UniqueFd>(::open(raw.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!run->raw->valid()) return support::errno_error(errno).context(fmt::format("create {}", display(raw)));
  QV_TRY(auto records, RecordSpill::create_in(folder, std::string(name) + ".records"));
  run->records.emplace(std::move(records));
  std::unique_ptr<EntriesDeflatedAhead> ahead(new EntriesDeflatedAhead());
  Run& r = *run;
  r.thread = std::thread([&r, source = std::move(source)] {
    std::vector<archive_io::HeldEntry> held;
    std::size_t held_bytes = 0;
    std::uint64_t offset = 0;
    const auto write_batch = [&](std::vector<archive_io::HeldEntry>& batch) -> Status {
      archive_io::deflate_all(batch);
      for (auto& e : batch) {
        QV_CHECK(std::move(e.status), fmt::format("write zip entry {}", e.name));
        QV_CHECK(support::write_all_or_error(r.raw->get(),
                                             {reinterpret_cast<const std::uint8_t*>(e.raw.data()), e.raw.size()}),
                 fmt::format("write zip entry {}", e.name));
        QV_CHECK(r.records->add(deflated_record(offset, e.deflated, e.sha256, e.name)));
        offset += e.raw.size();
      }
      batch.clear();
      return {};
    };
    // A full batch is deflated and written on a thread of its own while the
    // source makes the next: one batch in flight at a time keeps the order.
    std::vector<archive_io::HeldEntry> flying;
    Status flown;
    std::thread flight;
    const auto land = [&]() -> Status {
      if (flight.joinable()) flight.join();
      return std::exchange(flown, Status());
    };
    const auto send = [&]() -> Status {
      QV_CHECK(land());
      flying = std::move(held);
      held.clear();
      held_bytes = 0;
      flight = std::thread([&] { flown = write_batch(flying); });
      return {};
    };
    r.result = source([&](BackupArchiveEntry&& entry) -> Status {
      if (r.stop.load(std::memory_order_relaxed)) return make_error("stopped");
      auto* bytes = std::get_if<std::string>(&entry.content);
      if (bytes == nullptr) return make_error("only entries held in memory are deflated ahead");
      held_bytes += bytes->size();
      held.push_back(
          archive_io::HeldEntry{std::move(entry.name), zip::EntrySizes::classic, std::move(*bytes), {}, {}, {}, {}});
      return held_bytes < kAheadBatchBytes ? Status() : send();
    });
    auto landed = land();
    if (r.result.ok()) r.result = std::move(landed);
    if (r.result.ok()) r.result = write_batch(held);
  });
  ahead->run_ = std::move(run);
  return ahead;
}

EntriesDeflatedAhead::~EntriesDeflatedAhead() {
  if (!run_ || !run_->thread.joinable()) return;
  run_->stop = true;
  run_->thread.join();
}

Status EntriesDeflatedAhead::wait() {
  if (run_->thread.joinable()) run_->thread.join();
  return run_->result;
}

Status EntriesDeflatedAhead::for_each(const std::function<Status(BackupArchiveEntry&&)>& add) {
  QV_CHECK(wait());
  const std::shared_ptr<const support::UniqueFd> raw = run_->raw;
  // The streams lie back to back in the file: they are read a window at a
  // time rather than with one read each.
  std::string window;
  std::uint64_t window_from = 0;
  const auto fill = [&](std::uint64_t from) -> Status {
    window.resize(kAheadWindowBytes);
    std::size_t got = 0;
    while (got < window.size()) {
      const ssize_t n = ::pread(raw->get(), window.data() + got, window.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return support::errno_error(errno).context("read deflated zip entries");
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    window.resize(got);
    window_from = from;
    return {};
  };
  return run_->records->for_each([&](std::string_view record) -> Status {
    QV_TRY(auto entry, parse_deflated_record(record, raw));
    auto& deflated = std::get<DeflatedBytes>(entry.content);
    const std::uint64_t size = deflated.entry.compressed;
    if (size <= kAheadWindowBytes) {
      if (deflated.offset < window_from || deflated.offset + size > window_from + window.size()) {
        QV_CHECK(fill(deflated.offset));
        if (size > window.size()) return make_error("deflated zip entry is cut short");
      }
      deflated.held = std::string_view(window).substr(deflated.offset - window_from, size);
    }
    return add(std::move(entry));
  });
}

namespace archive_io {

namespace {

// A checksum line is a digest, two spaces and an entry name; a zip name is
// at most 65,535 bytes, so a longer line can name no entry.
constexpr std::size_t kMaxChecksumLine = 128 * 1024;

// Calls `line` with each line of the text (without its '\n') and whether a
// '\n' ended it.
Status for_each_line(const manifest::ByteSource& source, const std::function<Status(std::string_view, bool)>& line) {
  std::vector<std::uint8_t> buf(kChunk);
  std::string partial;
  const auto too_long = [] {
    return make_error(fmt::format("backup checksum line is longer than {} bytes", kMaxChecksumLine));
  };
  for (;;) {
    QV_TRY_CTX(const std::size_t n, source(buf), fmt::format("read zip entry {}", kChecksumsEntry));
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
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

Status verify_checksums(ScratchIndex& index, const std::function<Result<manifest::ByteSource>()>& open) {
  std::optional<std::string> unknown;  // the first listed name (in byte order) of no entry
  // A writer lists the entries in archive order: while the lines follow it,
  // each is matched to the next entry without a lookup by name, and those
  // entries, the ones before `listed_before`, are each listed once. From the
  // first line that strays, every line marks its entry by name.
  bool in_order = true;
  std::size_t listed_before = 0;
  std::optional<ScratchIndex::ListedEntry> next;
  bool next_known = false;
  std::optional<std::string> different;  // the first (in byte order) listed in order with another digest
  const auto next_in_order = [&]() -> Result<const ScratchIndex::ListedEntry*> {
    if (!next_known) {
      for (;;) {
        QV_TRY(next, index.entry_from(listed_before));
        if (!next || next->name != kChecksumsEntry) break;
        listed_before = next->index + 1;
      }
      next_known = true;
    }
    return next ? &*next : nullptr;
  };
  const auto match = [&](std::string_view line, bool ended) -> Status {
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (support::text::is_blank(line)) return {};
    const std::size_t split = line.find("  ");
    if (split == std::string_view::npos) {
      return make_error(fmt::format("invalid checksum line: {}", support::text::printable(line)));
    }
    const std::string_view name = line.substr(split + 2);
    const std::string_view digest = line.substr(0, split);
    if (in_order) {
      QV_TRY(const auto* entry, next_in_order());
      if (entry != nullptr && entry->name == name) {
        if (entry->sha256 != digest && (!different || name < *different)) different = std::string(name);
        listed_before = entry->index + 1;
        next_known = false;
        return {};
      }
      in_order = false;
    }
    QV_TRY(const auto mark, index.mark_listed(name, digest, listed_before, kChecksumsEntry));
    // Two lines for one entry contradict each other, or say nothing more.
    if (mark == ScratchIndex::Mark::again) {
      return make_error(fmt::format("backup checksum file names {} more than once", support::text::printable(name)));
    }
    if (mark == ScratchIndex::Mark::unknown && (!unknown || name < *unknown)) unknown = std::string(name);
    return {};
  };
  // One reading: a line's fault waits while the rest of the text is read
  // and checked to be UTF-8 (a '\n' never falls inside a UTF-8 sequence),
  // since a text that is not, or cannot be read, is refused for that first.
  std::optional<support::Error> refused;
  QV_TRY(const auto source, open());
  QV_CHECK(for_each_line(source, [&](std::string_view line, bool ended) -> Status {
    if (!support::text::is_valid_utf8(line)) {
      return make_error("stream did not contain valid UTF-8").context("decode backup checksum file");
    }
    if (refused) return {};
    auto matched = match(line, ended);
    if (!matched.ok()) refused = std::move(matched).error();
    return {};
  }));
  if (refused) return std::move(*refused);
  QV_TRY(auto unlisted, index.first_unlisted_entry(kChecksumsEntry, listed_before));
  if (different && (!unlisted || *different < unlisted->name)) {
    unlisted = ScratchIndex::UnlistedEntry{std::move(*different), ScratchIndex::Listing::different};
  }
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

Result<std::optional<ScratchIndex::AssetEntry>> ArchiveAssetFiles::find(std::string_view name) {
  return index.asset_entry(name);
}

Status ArchiveAssetFiles::for_each(
    const std::function<Status(std::string_view name, const ScratchIndex::AssetEntry& entry)>& visit) {
  return index.for_each_asset_entry([&](std::string_view name, std::size_t entry_index) -> Status {
    QV_TRY(auto entry, index.asset_entry(name));
    if (!entry || entry->index != entry_index) return make_error("backup scratch index lost an entry");
    return visit(name, *entry);
  });
}

Result<manifest::ByteSource> ArchiveAssetFiles::open(std::size_t entry_index, std::uint64_t size,
                                                     std::string sha256) const {
  QV_TRY_CTX(const auto entry, zip->entry(entry_index), fmt::format("read zip entry {}", entry_index));
  QV_TRY_CTX(auto stream, zip->open_entry(entry), fmt::format("read zip entry {}", entry_index));
  // The archive is read again here: what it holds now must be what was checked.
  struct Reading {
    zip::ZipEntryStream stream;
    support::Sha256 hash;
    std::uint64_t counted = 0;
    std::uint64_t size;
    std::string sha256;
    bool ended = false;
  };
  auto reading =
      std::make_shared<Reading>(Reading{std::move(stream), support::Sha256(), 0, size, std::move(sha256), false});
  return manifest::ByteSource([reading](std::span<std::uint8_t> out) -> Result<std::size_t> {
    if (reading->ended) return std::size_t{0};
    QV_TRY(const std::size_t n, reading->stream.read(out));
    reading->counted += n;
    if (n > 0) {
      reading->hash.update(out.first(n));
      if (reading->counted <= reading->size) return n;
    }
    reading->ended = true;
    if (reading->counted != reading->size || reading->hash.finish_hex() != reading->sha256) {
      return make_error("the backup archive changed while it was read");
    }
    return std::size_t{0};
  });
}

namespace {

struct EntryDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

// Inflates the entry to its end for its length and SHA-256, within its own
// limit and the archive's inflation bound, which `total` counts for all.
Result<EntryDigest> digest_entry(zip::ZipEntryStream& stream, const std::string& name, std::uint64_t limit,
                                 std::atomic<std::uint64_t>& total, std::uint64_t inflate_limit,
                                 const ReaderLimits& limits) {
  std::vector<std::uint8_t> buf(kChunk);
  EntryDigest out;
  support::Sha256 hash;
  for (;;) {
    QV_TRY_CTX(const std::size_t n, stream.read(buf), fmt::format("read zip entry {}", support::text::printable(name)));
    if (n == 0) break;
    out.size += n;
    if (out.size > limit) return too_large(name, limit);
    if (total.fetch_add(n, std::memory_order_relaxed) + n > inflate_limit) return inflates_too_much(limits);
    hash.update({buf.data(), n});
  }
  out.sha256 = hash.finish_hex();
  return out;
}

// The database copy, as large as the store, is inflated on a thread of its
// own while the entries after it are read. Its answer comes first: it is
// the earlier entry.
class DigestAside {
 public:
  DigestAside() = default;
  DigestAside(const DigestAside&) = delete;
  DigestAside& operator=(const DigestAside&) = delete;
  ~DigestAside() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool running() const { return thread_.joinable(); }
  void start(std::size_t index, zip::ZipEntryStream stream, std::string name, std::uint64_t limit,
             std::atomic<std::uint64_t>& total, std::uint64_t inflate_limit, const ReaderLimits& limits) {
    index_ = index;
    thread_ = std::thread(
        [this, stream = std::move(stream), name = std::move(name), limit, &total, inflate_limit, &limits]() mutable {
          result_.emplace(digest_entry(stream, name, limit, total, inflate_limit, limits));
        });
  }
  // Waits; the entry's index and digest, or its failure.
  Result<std::pair<std::size_t, EntryDigest>> finish() {
    thread_.join();
    if (!result_->ok()) return std::move(*result_).error();
    return std::pair<std::size_t, EntryDigest>(index_, std::move(*result_).value());
  }

 private:
  std::size_t index_ = 0;
  std::optional<Result<EntryDigest>> result_;
  std::thread thread_;
};

// The other entries are inflated and hashed on a few threads, in batches
// (a small entry costs less than handing it over), a fixed number of
// batches at a time, and their answers taken in archive order, so the fault
// an archive is refused for is the one a reading in turn meets first.
class DigestPool {
 public:
  // What inflating an entry came to: its digest; or a fault met after
  // `reached` bytes, all within the entry's own limit; or a stop once all
  // entries together had passed the inflation bound (`overrun`), which
  // only the bytes of the entries before it decide.
  // Its local header is read there too; `opened` is that fault.
  struct Job {
    Job(zip::ZipEntry e, std::uint64_t l) : entry(std::move(e)), limit(l) {}
    zip::ZipEntry entry;
    std::uint64_t limit;
    std::optional<support::Error> opened;
    std::optional<EntryDigest> digest;
    std::optional<support::Error> error;
    std::uint64_t reached = 0;
    bool overrun = false;
  };
  struct Batch {
    std::vector<std::unique_ptr<Job>> jobs;
    std::uint64_t compressed = 0;
    bool done = false;
    [[nodiscard]] bool full() const { return jobs.size() >= kBatchEntries || compressed >= kBatchBytes; }
  };
  // A batch is read on one thread, one stream open at a time.
  static constexpr std::size_t kBatchEntries = 64;
  static constexpr std::uint64_t kBatchBytes = 1024 * 1024;
  static constexpr std::size_t kBatchesInFlight = 8;

  // Workers only open entries, which reads the file at fixed offsets.
  DigestPool(zip::ZipReader& reader, unsigned threads, std::atomic<std::uint64_t>& total, std::uint64_t inflate_limit)
      : reader_(reader), total_(total), inflate_limit_(inflate_limit) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
  }
  DigestPool(const DigestPool&) = delete;
  DigestPool& operator=(const DigestPool&) = delete;
  ~DigestPool() {
    stop_ = true;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  [[nodiscard]] std::size_t in_flight() const { return order_.size(); }
  void submit(std::unique_ptr<Batch> batch) {
    {
      const std::lock_guard lock(mutex_);
      waiting_.push_back(batch.get());
      order_.push_back(std::move(batch));
    }
    work_ready_.notify_one();
  }
  // Waits for the earliest batch in flight.
  std::unique_ptr<Batch> take_oldest() {
    std::unique_lock lock(mutex_);
    batch_done_.wait(lock, [this] { return order_.front()->done; });
    auto batch = std::move(order_.front());
    order_.pop_front();
    return batch;
  }

 private:
  void work() {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        batch = waiting_.front();
        waiting_.pop_front();
      }
      for (auto& job : batch->jobs) run(*job, buf);
      {
        const std::lock_guard lock(mutex_);
        batch->done = true;
      }
      batch_done_.notify_all();
    }
  }

  void run(Job& job, std::vector<std::uint8_t>& buf) {
    auto stream = reader_.open_entry(job.entry);
    if (!stream.ok()) {
      job.opened = std::move(stream).error().context(fmt::format("read zip entry {}", job.entry.index));
      return;
    }
    // What the walk refuses unread is not read here either.
    if (job.entry.name.ends_with('/') || job.entry.uncompressed_size > job.limit) return;
    support::Sha256 hash;
    std::uint64_t size = 0;
    for (;;) {
      auto n = stream->read(buf);
      if (!n.ok()) {
        job.error =
            std::move(n).error().context(fmt::format("read zip entry {}", support::text::printable(job.entry.name)));
        return;
      }
      if (*n == 0) break;
      if (size + *n > job.limit) {
        job.error = too_large(job.entry.name, job.limit);
        return;
      }
      size += *n;
      job.reached = size;
      if (total_.fetch_add(*n, std::memory_order_relaxed) + *n > inflate_limit_) {
        job.overrun = true;
        return;
      }
      hash.update({buf.data(), *n});
      if (stop_.load(std::memory_order_relaxed)) return;
    }
    job.digest = EntryDigest{size, hash.finish_hex()};
  }

  zip::ZipReader& reader_;
  std::atomic<std::uint64_t>& total_;
  std::uint64_t inflate_limit_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::deque<Batch*> waiting_;
  std::deque<std::unique_ptr<Batch>> order_;
  bool stopping_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

namespace {

Result<ArchiveAssetFiles> open_asset_files(std::unique_ptr<zip::ZipReader> zip) {
  if (auto disjoint = zip->check_entries_disjoint(); !disjoint.ok()) {
    return make_error("backup archive contains overlapping entries: " + disjoint.error().full());
  }
  QV_TRY_CTX(auto directory, TempDirectory::create_in(system_temp_folder()), "create backup scratch directory");
  QV_TRY(auto index, ScratchIndex::create_in(directory.path()));
  return ArchiveAssetFiles{std::move(directory), std::move(index), std::move(zip)};
}

struct WalkedEntries {
  ArchiveEntryRef manifest;
  ArchiveEntryRef data;
  bool has_sqlite_snapshot = false;
};

// Every entry's checks and digest, the checksum file checked against them.
// `seen` gets each entry as the walk meets it, before it is read.
Result<WalkedEntries> walk_entries(ArchiveAssetFiles& files, const ReaderLimits& limits,
                                   const std::function<void(const zip::ZipEntry&)>& seen) {
  zip::ZipReader& reader = *files.zip;
  const std::uint64_t count = reader.entry_count();
  ScratchIndex& entries = files.index;
  std::optional<ArchiveEntryRef> checksums;
  std::optional<ArchiveEntryRef> manifest_entry;
  std::optional<ArchiveEntryRef> data_entry;
  std::atomic<std::uint64_t> total{0};
  const std::uint64_t inflate_limit = saturating_product(reader.file_size(), limits.inflate_per_archive_byte);
  // The database copy counts the entries before it and its own bytes; the
  // entries after it are counted without it, and all together at the end.
  std::atomic<std::uint64_t> before_aside{0};
  DigestAside aside;
  const auto remember = [&](std::size_t i, std::string_view name, const EntryDigest& digest) {
    ArchiveEntryRef ref{i, digest.size, digest.sha256};
    if (name == kManifestEntry) {
      manifest_entry = std::move(ref);
    } else if (name == kDataEntry) {
      data_entry = std::move(ref);
    } else if (name == kChecksumsEntry) {
      checksums = std::move(ref);
    }
  };
  const auto keep = [&](std::size_t i, std::string_view name, const EntryDigest& digest) -> Status {
    QV_CHECK(entries.set_entry_digest(i, digest.sha256, digest.size));
    remember(i, name, digest);
    return {};
  };
  // The bytes of the entries taken so far, in archive order: with those of
  // the database copy, what the inflation bound holds.
  std::atomic<std::uint64_t> in_order{0};
  const unsigned threads = zip::deflate_threads();
  std::optional<DigestPool> pool;
  if (threads > 1) pool.emplace(reader, threads, total, inflate_limit);
  // The checks of an opened entry, in the order a reading in turn makes
  // them, its digest recorded with it when known; false for a folder.
  const auto admit = [&](const zip::ZipEntry& entry, std::uint64_t limit, const EntryDigest* digest) -> Result<bool> {
    const std::string& name = entry.name;
    QV_CHECK(validation::validate_zip_entry_name(name));
    if (name.ends_with('/')) return false;
    const bool asset = class_of(name) == EntryClass::asset;
    QV_TRY(const bool fresh, digest != nullptr
                                 ? entries.add_entry(entry.index, name, asset, digest->sha256, digest->size)
                                 : entries.add_entry(entry.index, name, asset));
    if (!fresh) {
      return make_error(fmt::format("backup archive contains duplicate entry: {}", support::text::printable(name)));
    }
    if (entry.uncompressed_size > limit) return too_large(name, limit);
    return true;
  };
  // After an overrun the entries are read in turn, each counted exactly.
  bool in_turn = !pool;
  // An entry's checks in the order a reading in turn makes them; the
  // inflation bound counts the entries before it.
  const auto settle = [&](DigestPool::Job& job) -> Status {
    if (job.opened) return std::move(*job.opened);
    const std::size_t i = job.entry.index;
    const std::string& name = job.entry.name;
    QV_TRY(const bool file, admit(job.entry, job.limit, job.digest ? &*job.digest : nullptr));
    if (!file) return {};
    const std::uint64_t before = in_order.load(std::memory_order_relaxed);
    if (job.digest) {
      if (before + job.digest->size > inflate_limit) return inflates_too_much(limits);
      in_order += job.digest->size;
      remember(i, name, *job.digest);
      return {};
    }
    if (before + job.reached > inflate_limit) return inflates_too_much(limits);
    if (job.error) return std::move(*job.error);
    // Stopped by the bytes of entries after it: read again, in turn.
    in_turn = true;
    QV_TRY_CTX(auto stream, reader.open_entry(job.entry), fmt::format("read zip entry {}", i));
    QV_TRY(auto digest, digest_entry(stream, name, job.limit, in_order, inflate_limit, limits));
    return keep(i, name, digest);
  };
  bool entry_refused = false;  // by `settle`: the entries after it do not count
  auto filling = std::make_unique<DigestPool::Batch>();
  const auto drain = [&](std::size_t left) -> Status {
    if (!pool) return {};
    if (left == 0 && !filling->jobs.empty()) {
      pool->submit(std::move(filling));
      filling = std::make_unique<DigestPool::Batch>();
    }
    while (pool->in_flight() > left) {
      const auto batch = pool->take_oldest();
      for (auto& job : batch->jobs) {
        auto settled = settle(*job);
        if (!settled.ok()) {
          entry_refused = true;
          return settled;
        }
      }
    }
    return {};
  };
  const auto walk = [&]() -> Status {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string open_ctx = fmt::format("read zip entry {}", i);
      QV_TRY_CTX(auto entry, reader.entry(i), open_ctx);
      if (seen) seen(entry);
      const EntryClass cls = class_of(entry.name);
      const std::uint64_t limit = limit_of(cls, limits);
      const bool aside_now = cls == EntryClass::whole_store && !aside.running();
      if (!in_turn && !aside_now) {
        filling->compressed += entry.compressed_size;
        filling->jobs.push_back(std::make_unique<DigestPool::Job>(std::move(entry), limit));
        if (!filling->full()) continue;
        QV_CHECK(drain(DigestPool::kBatchesInFlight - 1));
        pool->submit(std::move(filling));
        filling = std::make_unique<DigestPool::Batch>();
        continue;
      }
      QV_CHECK(drain(0));
      QV_TRY_CTX(auto stream, reader.open_entry(entry), open_ctx);
      const std::string& name = entry.name;
      QV_TRY(const bool file, admit(entry, limit, nullptr));
      if (!file) continue;
      if (aside_now) {
        before_aside = in_order.load();
        aside.start(i, std::move(stream), name, limit, before_aside, inflate_limit, limits);
        continue;
      }
      QV_TRY(auto digest, digest_entry(stream, name, limit, in_order, inflate_limit, limits));
      QV_CHECK(keep(i, name, digest));
    }
    return drain(0);
  };
  auto walked = walk();
  // A fault of an entry before the one the walk stopped at comes first.
  if (!walked.ok() && !entry_refused) {
    if (auto earlier = drain(0); !earlier.ok()) walked = std::move(earlier);
  }
  pool.reset();
  if (aside.running()) {
    QV_TRY(auto copy, aside.finish());
    if (walked.ok()) {
      if (in_order.load() + copy.second.size > inflate_limit) return inflates_too_much(limits);
      QV_CHECK(entries.set_entry_digest(copy.first, copy.second.sha256, copy.second.size));
    }
  }
  QV_CHECK(std::move(walked));
  auto missing = [](std::string_view name) {
    return make_error(fmt::format("backup archive missing required entry: {}", name),
                      support::ErrorKind::entry_missing);
  };
  if (!checksums) return missing(kChecksumsEntry);
  QV_CHECK(archive_io::verify_checksums(
      entries, [&]() { return files.open(checksums->index, checksums->size, checksums->sha256); }));
  if (!manifest_entry) return missing(kManifestEntry);
  if (!data_entry) return missing(kDataEntry);
  WalkedEntries out{std::move(*manifest_entry), std::move(*data_entry), false};
  QV_TRY(out.has_sqlite_snapshot, entries.has_entry(kSqliteEntry));
  return out;
}

}  // namespace

Result<BackupArchiveEntries> read_zip_entries(std::unique_ptr<zip::ZipReader> zip, const ReaderLimits& limits) {
  QV_TRY(auto files, open_asset_files(std::move(zip)));
  QV_TRY(auto walked, walk_entries(files, limits, {}));
  return BackupArchiveEntries{std::move(files), std::move(walked.manifest), std::move(walked.data),
                              walked.has_sqlite_snapshot};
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

// Reads the data file from `source`, its items one at a time. A fault of
// `visit` is answered as it is; one of the text itself under `context`.
Result<core::BackupArchiveData> stream_data(const manifest::ByteSource& source, const core::BackupHeadVisitor& head,
                                            const core::BackupItemVisitor& visit, std::string_view context) {
  std::optional<support::Error> refused;
  const auto keep_refusal = [&refused](Status st) -> Status {
    if (st.ok()) return st;
    refused = std::move(st).error();
    return make_error("item refused");
  };
  auto read = core::read_backup_archive_data_stream(
      source,
      head ? core::BackupHeadVisitor([&](const core::BackupArchiveData& h) { return keep_refusal(head(h)); })
           : core::BackupHeadVisitor(),
      [&](core::ConsumableItem&& item) { return keep_refusal(visit(std::move(item))); });
  if (refused) return std::move(*refused);
  if (!read.ok()) return std::move(read).error().context(std::string(context));
  return std::move(read).value();
}

// The same from the archive's entry, checked to be the bytes first read.
Result<core::BackupArchiveData> stream_data(const ArchiveAssetFiles& files, const ArchiveEntryRef& data,
                                            const core::BackupHeadVisitor& head, const core::BackupItemVisitor& visit,
                                            std::string_view context) {
  QV_TRY_CTX(auto source, files.open(data.index, data.size, data.sha256), std::string(context));
  return stream_data(source, head, visit, context);
}

constexpr std::string_view kDataContext = "decode quenvale backup json";

// The data file read on a thread of its own while the walk reads the other
// entries, from its own inflation of the entry. Its answer counts once the
// walk, the checksum file and the manifest have passed, and only when it
// read the very bytes the walk took. An item with attachments waits for
// the walk, against whose digests its files are checked.
class DataReadAhead {
 public:
  // False when the reading stopped early on purpose: its bytes need no check.
  using Reading = std::function<bool(const manifest::ByteSource&)>;
  DataReadAhead() = default;
  DataReadAhead(const DataReadAhead&) = delete;
  DataReadAhead& operator=(const DataReadAhead&) = delete;
  ~DataReadAhead() {
    stop_ = true;
    walked(false);
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool started() const { return thread_.joinable(); }

  // `bound`: the most the entry may inflate to, the archive's inflation bound.
  void start(zip::ZipReader& reader, const zip::ZipEntry& entry, std::uint64_t bound, Reading reading) {
    index_ = entry.index;
    thread_ = std::thread([this, &reader, entry, bound, reading = std::move(reading)] {
      auto stream = reader.open_entry(entry);
      if (!stream.ok()) {
        failed_ = true;
        return;
      }
      const manifest::ByteSource source = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
        if (stop_.load(std::memory_order_relaxed)) return make_error("the backup archive was refused");
        if (ended_) return std::size_t{0};
        QV_TRY(const std::size_t n, stream->read(out));
        if (n == 0) {
          ended_ = true;
          sha256_ = hash_.finish_hex();
          return n;
        }
        size_ += n;
        if (size_ > bound) return make_error("the backup archive was refused");
        hash_.update(out.first(n));
        return n;
      };
      if (!reading(source)) {
        partial_ = true;
        return;
      }
      // What the reading left unread still counts for its digest.
      std::vector<std::uint8_t> rest(kChunk);
      while (!ended_) {
        auto n = source(rest);
        if (!n.ok()) {
          failed_ = true;
          return;
        }
      }
    });
  }

  // The walk has ended: waiting items go on, or stop when it failed.
  void walked(bool passed) {
    {
      const std::lock_guard lock(mutex_);
      if (walk_passed_) return;
      walk_passed_ = passed;
    }
    walk_ended_.notify_all();
  }
  // On the reading's thread: whether the walk passed, once it has ended.
  bool wait_for_walk() {
    std::unique_lock lock(mutex_);
    walk_ended_.wait(lock, [this] { return walk_passed_.has_value(); });
    return *walk_passed_;
  }

  // Waits for the reading; whether it read the bytes of `data` whole (else
  // its answer does not count and the data file is read again in turn).
  bool finish(const ArchiveEntryRef& data) {
    if (!thread_.joinable()) return false;
    thread_.join();
    if (failed_ || index_ != data.index) return false;
    return partial_ || (ended_ && size_ == data.size && sha256_ == data.sha256);
  }

 private:
  std::size_t index_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable walk_ended_;
  std::optional<bool> walk_passed_;
  support::Sha256 hash_;
  std::uint64_t size_ = 0;
  std::string sha256_;
  bool ended_ = false;
  bool failed_ = false;
  bool partial_ = false;
  std::thread thread_;
};

}  // namespace

Result<BackupArchiveContents> read_backup_archive(const std::filesystem::path& path, const ReaderLimits& limits,
                                                  ItemCheck check) {
  // Non-blocking, so a FIFO is refused by the zip reader instead of hanging here.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return support::errno_error(errno).context(fmt::format("open backup archive {}", display(path)));
  }
  QV_TRY_CTX(auto zip, zip::ZipReader::open(std::move(fd), limits.zip), "open backup zip");
  QV_TRY(auto files, open_asset_files(std::make_unique<zip::ZipReader>(std::move(zip))));
  // The Space Types and Spaces are read first, wherever the text puts them;
  // then each item is checked against them as it passes, its files included.
  // The ids and paths it has seen go into an index of their own, which the
  // walk, reading beside it, does not wait for.
  QV_TRY(auto seen, ScratchIndex::create_in(files.directory.path(), "seen.sqlite"));
  validation::BackupDataChecker checker(seen, &files);
  // One reading when the text puts them before the items, as ours does; it
  // ends at the first item when the items are checked as they are used.
  bool head_checked = false;
  bool items_before_head = false;
  std::optional<core::BackupArchiveData> head_only;
  std::optional<Result<core::BackupArchiveData>> read;
  DataReadAhead ahead;
  const core::BackupHeadVisitor head_visit = [&](const core::BackupArchiveData& h) -> Status {
    head_checked = true;
    QV_CHECK(checker.head(h));
    if (check == ItemCheck::now) return {};
    head_only = h;
    return make_error("the items are read later");
  };
  const core::BackupItemVisitor item_visit = [&](core::ConsumableItem&& item) -> Status {
    if (!head_checked) {
      items_before_head = true;
      return {};
    }
    if (!item.assets.empty() && !ahead.wait_for_walk()) return make_error("the backup archive was refused");
    return checker.item(item);
  };
  const std::uint64_t bound = saturating_product(files.zip->file_size(), limits.inflate_per_archive_byte);
  QV_TRY(auto walked, walk_entries(files, limits, [&](const zip::ZipEntry& entry) {
           if (entry.name != kDataEntry || ahead.started()) return;
           // The visitors are copied: the thread may outlive these names, not `ahead`.
           ahead.start(*files.zip, entry, bound,
                       [&read, &head_only, head_visit, item_visit](const manifest::ByteSource& source) {
                         read.emplace(stream_data(source, head_visit, item_visit, kDataContext));
                         return !head_only;
                       });
         }));
  ahead.walked(true);
  BackupArchiveManifest manifest;
  {
    QV_TRY_CTX(auto source, files.open(walked.manifest.index, walked.manifest.size, walked.manifest.sha256),
               "decode backup manifest");
    QV_TRY_CTX(manifest, manifest::decode_manifest_stream(source), "decode backup manifest");
  }
  QV_CHECK(validation::validate_manifest(manifest));
  if (!ahead.finish(walked.data)) {
    return make_error("the backup archive changed while it was read").context(std::string(kDataContext));
  }
  if (head_only) {
    BackupArchiveSummary summary = manifest::summary_for_archive(manifest, *head_only, walked.has_sqlite_snapshot);
    return BackupArchiveContents{std::move(summary), std::move(manifest),    std::move(*head_only),
                                 std::move(files),   std::move(walked.data), false};
  }
  QV_TRY(auto head, std::move(*read));
  if (!head_checked) QV_CHECK(checker.head(head));
  if (items_before_head) {
    QV_TRY(auto again,
           stream_data(
               files, walked.data, {}, [&](core::ConsumableItem&& item) { return checker.item(item); }, kDataContext));
    static_cast<void>(again);
  }
  QV_CHECK(checker.finish());
  BackupArchiveSummary summary = manifest::summary_for_archive(manifest, head, walked.has_sqlite_snapshot);
  summary.item_count = checker.counts().items;
  summary.deleted_item_count = checker.counts().deleted_items;
  return BackupArchiveContents{std::move(summary), std::move(manifest),    std::move(head),
                               std::move(files),   std::move(walked.data), true};
}

Status for_each_archive_item(BackupArchiveContents& contents, const core::BackupItemVisitor& visit,
                             std::optional<support::Error>& refused) {
  const auto refuse = [&refused](Status st) -> Status {
    if (st.ok()) return st;
    refused = st.error();
    return st;
  };
  const bool checking = !contents.items_checked;
  validation::BackupDataChecker checker(contents.asset_files.index, &contents.asset_files);
  if (checking) QV_CHECK(refuse(checker.head(contents.data)));
  bool visit_failed = false;
  auto read = stream_data(
      contents.asset_files, contents.data_entry, {},
      [&](core::ConsumableItem&& item) -> Status {
        if (checking) QV_CHECK(checker.item(item));
        auto visited = visit(std::move(item));
        visit_failed = !visited.ok();
        return visited;
      },
      "decode quenvale backup json");
  if (!read.ok()) return visit_failed ? Status(std::move(read).error()) : refuse(std::move(read).error());
  if (!checking) return {};
  QV_CHECK(refuse(checker.finish()));
  contents.summary.item_count = checker.counts().items;
  contents.summary.deleted_item_count = checker.counts().deleted_items;
  contents.items_checked = true;
  return {};
}

}  // namespace quenvale::backup::archive
