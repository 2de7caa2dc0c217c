/*
 * Keeps a small text record of the temporary archives that exports are writing, so that unfinished
 * ones can be found and deleted later. Recorded::add puts in a line and the object's destructor
 * takes it out again; remove_own deletes the archives listed under this process, and remove_dead
 * those whose lock can be taken. All of them edit the list through rewrite, which holds a file
 * lock from the read to the write.
 */
#include "core/assets/export_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/assets/work_files.hpp"
#include "support/log.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::core::assets::export_record {
namespace {

namespace log = support::log;

// A record larger than this was not written by exports of this program.
constexpr std::size_t kLargestRecord = 1024 * 1024;

// Stored as the process id, one space, the path and a newline.
struct Line {
  long pid = 0;
  std::filesystem::path path;
};

// Splits at the first space, so "4242 /b/my file" gives 4242 and a path that keeps its own space.
// A line that does not parse is skipped, and the next rewrite then drops it from the file.
std::vector<Line> parse(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    Line parsed;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + space, parsed.pid);
    // The number must reach exactly to the space, which refuses "12x /a".
    if (ec != std::errc() || rest != line.data() + space) continue;
    parsed.path = std::filesystem::path(std::string(line.substr(space + 1)));
    // Only an export's own temp file is ever removed through the record.
    if (!parsed.path.is_absolute() || !work_files::is_temp_archive_name(parsed.path.filename().string())) continue;
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// Reads the record, lets `change` edit its lines and writes it back, all
// under the record's lock (a command-line export may record beside us).
support::Status rewrite(const std::filesystem::path& data_root, const std::function<void(std::vector<Line>&)>& change) {
  const auto file = data_root / kRecordName;
  // O_NOFOLLOW makes the open fail when the record's name is a link, so the truncation below
  // cannot hit another file through it.
  support::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("open {}", file.string()));
  // Waits for the lock and retries when a signal interrupts. Nothing unlocks explicitly; the lock
  // lasts until the descriptor is closed.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return support::errno_error(errno).context(fmt::format("lock {}", file.string()));
  }
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::errno_error(errno).context(fmt::format("read {}", file.string()));
    if (n == 0 || text.size() > kLargestRecord) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  auto lines = parse(text);
  // Runs with the lock held, so change must not call rewrite for the same record: flock would wait
  // on this descriptor's lock even within one process.
  change(lines);
  std::string out;
  for (const auto& line : lines) out += fmt::format("{} {}\n", line.pid, line.path.string());
  // The record is rewritten in place. Replacing it by a rename would leave a waiting process
  // locking a file that is no longer at this name.
  if (::ftruncate(fd.get(), 0) != 0) return support::errno_error(errno).context(fmt::format("write {}", file.string()));
  for (std::size_t written = 0; written < out.size();) {
    const ssize_t n = ::pwrite(fd.get(), out.data() + written, out.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as EIO, or the loop would never end.
    if (n <= 0) return support::errno_error(n < 0 ? errno : EIO).context(fmt::format("write {}", file.string()));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

bool unlink_archive(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    log::info(log::target::kBackup, "unfinished backup archive removed path={}", path.string());
    return true;
  }
  return false;
}

}  // namespace

support::Result<Recorded> Recorded::add(const std::filesystem::path& data_root,
                                        const std::filesystem::path& temp_archive) {
  // parse drops relative paths, and a relative one would depend on the working directory of
  // whoever reads the record.
  const auto absolute = std::filesystem::absolute(temp_archive);
  QV_CHECK(rewrite(data_root,
                   [&](std::vector<Line>& lines) {
                     lines.push_back({::getpid(), absolute});
                   }),
           "record where the backup archive is written");
  return Recorded(data_root, absolute);
}

Recorded::~Recorded() {
  if (data_root_.empty()) return;
  const long pid = ::getpid();
  auto dropped = rewrite(data_root_, [&](std::vector<Line>& lines) {
    // Both must match, so lines of other exports stay. Only the line goes here, not the archive.
    std::erase_if(lines, [&](const Line& line) { return line.pid == pid && line.path == temp_archive_; });
  });
  if (!dropped.ok()) log::warn(log::target::kBackup, "drop a finished export's record: {}", dropped.error().full());
}

std::size_t remove_own(const std::filesystem::path& data_root) {
  // rewrite creates a missing record, so this test keeps a clean-up from making an empty one.
  if (!std::filesystem::exists(data_root / kRecordName)) return 0;
  std::size_t removed = 0;
  const long pid = ::getpid();
  auto done = rewrite(data_root, [&](std::vector<Line>& lines) {
    std::erase_if(lines, [&](const Line& line) {
      if (line.pid != pid) return false;
      // Unlinked before the record is written back, so the count holds even if that write fails.
      if (unlink_archive(line.path)) ++removed;
      return true;
    });
  });
  if (!done.ok()) log::warn(log::target::kBackup, "remove unfinished backup archives: {}", done.error().full());
  return removed;
}

std::size_t remove_dead(const std::filesystem::path& data_root) {
  if (!std::filesystem::exists(data_root / kRecordName)) return 0;
  std::size_t removed = 0;
  auto done = rewrite(data_root, [&](std::vector<Line>& lines) {
    std::erase_if(lines, [&](const Line& line) {
      // The lock decides here, not the process id, which the system may have given to another
      // process since. held lives until the lambda returns, so the lock is still ours during the
      // unlink.
      auto held = work_files::try_lock(line.path);
      if (held.ok()) {
        if (unlink_archive(line.path)) ++removed;
        return true;
      }
      // Gone already, or not held by a live export: nothing to keep a line for.
      return held.error().kind() != support::ErrorKind::busy;
    });
  });
  if (!done.ok()) log::warn(log::target::kBackup, "remove unfinished backup archives: {}", done.error().full());
  return removed;
}

}  // namespace quenvale::core::assets::export_record
