/*
 * Keeps the on-disk record of an attachment folder switch and settles one that was cut short.
 * Marker::write creates the marker and holds its lock through a descriptor, so recover, which
 * tries the same lock first, can tell a running import from a dead one. recover then compares the
 * marker's id with the one its callback reads and looks at which folders exist to find the renames
 * still to do through move_folder. The marker goes last, so a recovery that is itself killed can
 * be run again.
 */
#include "core/assets/import_switch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/assets/asset_files.hpp"
#include "core/assets/work_files.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::core::assets::import_switch {

namespace {

namespace log = support::log;
using support::make_error;

// Ample for a real marker: 36 id characters, a newline, a 20-character staging name and a newline
// make 58 bytes. read_marker asks for one byte more than this limit, and text that long fails the
// name check in parse_marker.
constexpr std::size_t kMarkerMaxBytes = 256;
constexpr std::size_t kIdLength = 36;

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

bool exists_no_follow(const std::filesystem::path& p) {
  // lstat makes a dangling link count as present. A failure of any kind, a denied lookup included,
  // counts as absent.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct MarkerText {
  std::string id;
  std::string staging;
};

// "{id}\n{staging folder name}\n"; anything else is not a marker of ours.
std::optional<MarkerText> parse_marker(std::string_view text) {
  const auto first = text.find('\n');
  // With a single newline at the very end, the length computed for the second part wraps round,
  // but its start equals the text size, so the result is empty and the name check refuses it.
  if (first == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  MarkerText out{std::string(text.substr(0, first)), std::string(text.substr(first + 1, text.size() - first - 2))};
  // The name check does more than recognise our folders: six letters or digits after a fixed
  // prefix leave no room for a slash or a further newline, so recover joins, and later deletes, a
  // direct child of the data folder.
  const bool id_ok = out.id.size() == kIdLength && out.id.find_first_not_of("0123456789abcdef-") == std::string::npos;
  if (!id_ok || !work_files::is_temp_directory_name(out.staging)) return std::nullopt;
  return out;
}

Result<std::string> read_marker(int fd) {
  std::array<char, kMarkerMaxBytes + 1> buf{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until end of file or a full buffer.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errno_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(buf.data(), got);
}

Status remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that is already gone is no error for remove_all, which lets recover pass here again
  // after a kill that came later than this step.
  std::filesystem::remove_all(folder, ec);
  if (ec) return support::system_error(ec).context(fmt::format("remove {}", display(folder)));
  return {};
}

}  // namespace

Result<Marker> Marker::write(const std::filesystem::path& data_root, const std::filesystem::path& staging_folder) {
  const auto path = data_root / kMarkerName;
  const std::string ctx = fmt::format("write import switch marker {}", display(path));
  std::string id = support::uuid_v4_hyphenated();
  const std::string text = fmt::format("{}\n{}\n", id, staging_folder.filename().native());
  // Parsing our own text before any file exists ensures that recover will accept it. A staging
  // path with a trailing slash, for instance, has an empty filename and fails here.
  if (!parse_marker(text)) return make_error(fmt::format("{}: not a staging folder name", ctx));
  // Written beside and renamed over, so a reader never sees half a marker.
  const auto temp = data_root / fmt::format("{}.{}.tmp", kMarkerName, id);
  support::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return support::errno_error(errno).context(ctx);
  // Locked from the start: a clean-up in another process leaves it alone.
  Status written;
  // The lock belongs to the open file, not to its name, so it stays in force after the rename
  // below.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) written = support::errno_error(errno);
  if (written.ok()) written = support::write_all_or_error(fd.get(), text);
  // The contents must reach the disk before the rename, or a power cut could leave the final name
  // on an empty file.
  if (written.ok() && ::fsync(fd.get()) != 0) written = support::errno_error(errno);
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = support::errno_error(errno);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return std::move(written).error().context(ctx);
  }
  QV_CHECK(flush_directory(data_root), ctx);
  return Marker(path, std::move(id), std::move(fd));
}

Marker::~Marker() {
  // A moved-from marker has an empty path and must not remove the file its successor owns.
  // Otherwise the name goes first, and the lock is released afterwards, when the members are
  // destroyed.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  static_cast<void>(flush_directory(path_.parent_path()));
}

Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename does not replace a folder that has entries, which is why recover moves the live folder
  // aside before it activates the staged one.
  if (::rename(from.c_str(), to.c_str()) != 0) return support::errno_error(errno);
  // The rename has happened: a failing flush is a failing disk, not a step to undo.
  for (const auto& folder : {to.parent_path(), from.parent_path()}) {
    if (auto flushed = flush_directory(folder); !flushed.ok()) {
      log::warn(log::target::kAssets, "import switch: {}", flushed.error().full());
    }
    if (from.parent_path() == to.parent_path()) break;
  }
  return {};
}

Result<Recovery> recover(const std::filesystem::path& data_root,
                         const std::function<Result<std::optional<std::string>>()>& committed_id) {
  const auto path = data_root / kMarkerName;
  if (!exists_no_follow(path)) return Recovery::none;
  const std::string ctx = "recover interrupted backup import";
  auto held = work_files::try_lock(path);
  if (!held.ok()) {
    // Busy is an answer and not a failure: the import that holds the lock will settle its own
    // switch.
    if (held.error().kind() == support::ErrorKind::busy) return Recovery::busy;
    return std::move(held).error().context(ctx);
  }
  QV_TRY_CTX(const auto text, read_marker(held->get()), ctx);
  const auto marker = parse_marker(text);
  if (!marker) {
    // Without a readable staging name there is nothing to finish or undo, so the folders stay
    // untouched.
    log::warn(log::target::kAssets, "import switch marker {} is not one of ours; removed", display(path));
    ::unlink(path.c_str());
    return Recovery::none;
  }
  QV_TRY_CTX(const auto committed, committed_id(), ctx);
  // The database may still hold the id of an earlier import, so having some id is not enough; it
  // must equal the marker's.
  const bool forward = committed && *committed == marker->id;
  const auto staging = data_root / marker->staging;
  const auto staged_items = staging / "assets" / "items";
  const auto previous = staging / kPreviousFolderName;
  const auto live = data_root / "assets" / "items";
  // The folders show how far the switch came. Staged and live both present: neither rename ran, so
  // both are done now. Staged present, live missing: the first ran, so the second remains. Staged
  // missing: there is nothing left to move.
  if (forward && exists_no_follow(staged_items)) {
    if (exists_no_follow(live)) {
      QV_CHECK(move_folder(live, previous), fmt::format("{}: move {} aside", ctx, display(live)));
    }
    QV_CHECK(move_folder(staged_items, live), fmt::format("{}: activate {}", ctx, display(live)));
  } else if (!forward && !exists_no_follow(live) && exists_no_follow(previous)) {
    // Reached when the live folder was moved aside and nothing took its place. A live folder that
    // exists is left as it is.
    QV_CHECK(move_folder(previous, live), fmt::format("{}: put back {}", ctx, display(live)));
  }
  // Must follow the moves, since the staging folder contains both the staged items and the folder
  // that was set aside.
  QV_CHECK(remove_tree(staging), ctx);
  // Until this unlink, a kill leaves the marker for the next call, which skips the moves already
  // made because their source folders are gone.
  if (::unlink(path.c_str()) != 0) return support::errno_error(errno).context(ctx);
  QV_CHECK(flush_directory(data_root), ctx);
  log::warn(log::target::kAssets, "interrupted backup import {}: {}", marker->id,
            forward ? "its attachment folder was put in place" : "the previous attachment folder was kept");
  return forward ? Recovery::forward : Recovery::back;
}

}  // namespace quenvale::core::assets::import_switch
