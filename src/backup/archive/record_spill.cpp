/*
 * Spools records to a file and plays them back in the order they came. Added records gather in
 * `pending_` and go to the file in batches, while `written_` counts the bytes that reached it and
 * tells a read where to stop. Reading flushes first, so records added just before it are included.
 */
#include "backup/archive/record_spill.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/paths.hpp"

namespace quenvale::backup::archive {

using support::make_error;
using support::Result;
using support::Status;

namespace {

constexpr std::size_t kFlushBytes = 256 * 1024;

}  // namespace

Result<RecordSpill> RecordSpill::create_in(const std::filesystem::path& folder, std::string_view name) {
  auto path = folder / std::string(name);
  // O_EXCL turns an existing file of that name into an error, so a spill starts empty and shares
  // its file with no other.
  support::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return support::errno_error(errno).context(fmt::format("create {}", support::paths::display(path)));
  }
  return RecordSpill(std::move(fd), std::move(path));
}

Status RecordSpill::flush() {
  QV_CHECK(support::write_all_or_error(fd_.get(), pending_), fmt::format("write {}", support::paths::display(path_)));
  written_ += pending_.size();
  pending_.clear();
  return {};
}

Status RecordSpill::add(std::string_view record) {
  // A length before each record: a name may hold any byte.
  const auto size = static_cast<std::uint32_t>(record.size());
  char length[sizeof size];
  std::memcpy(length, &size, sizeof size);
  pending_.append(length, sizeof size);
  pending_.append(record);
  return pending_.size() < kFlushBytes ? Status() : flush();
}

Status RecordSpill::for_each(const std::function<Status(std::string_view)>& visit) {
  QV_CHECK(flush());
  const std::string ctx = fmt::format("read {}", support::paths::display(path_));
  std::string window;
  std::size_t start = 0;
  std::uint64_t at = 0;
  std::string piece(kFlushBytes, '\0');
  for (;;) {
    // The records whole in the window go out; the rest waits for more bytes.
    for (;;) {
      std::uint32_t size = 0;
      if (window.size() - start < sizeof size) break;
      std::memcpy(&size, window.data() + start, sizeof size);
      // With 10 bytes left and a length of 8, only 6 follow the length, so the record waits for
      // the next read. The check above keeps this subtraction from wrapping.
      if (window.size() - start - sizeof size < size) break;
      // The view points into `window` and holds only during the call: the window is shifted and
      // extended afterwards.
      QV_CHECK(visit(std::string_view(window).substr(start + sizeof size, size)));
      start += sizeof size + size;
    }
    window.erase(0, start);
    start = 0;
    if (at == written_) break;
    // pread takes its own offset and leaves the descriptor's position alone, so reading does not
    // move where later writes land.
    const ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::errno_error(errno).context(ctx);
    if (n == 0) return make_error("the file is cut short").context(ctx);
    window.append(piece.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  if (!window.empty()) return make_error("the file ends inside a record").context(ctx);
  return {};
}

}  // namespace quenvale::backup::archive
