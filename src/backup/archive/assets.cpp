#include "backup/archive/assets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/archive/validation.hpp"
#include "core/assets/asset_files.hpp"
#include "core/backup_store.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive::assets {

namespace log = support::log;
using support::make_error;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::string_view kNotFileBacked = "asset storage requires a file-backed profile";

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

Status probe_step(const FaultProbe& probe, std::string_view step) {
  if (probe) return probe(step);
  return {};
}

Result<std::filesystem::path> data_folder_of(const core::BackupStore& store) {
  const auto& database = store.database_path();
  if (!database) return make_error(std::string(kNotFileBacked));
  std::filesystem::path folder = database->parent_path();
  if (folder.empty()) folder = ".";
  return folder;
}

Status make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return support::system_error(ec);
  return {};
}

bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return core::assets::import_switch::move_folder(from, to);
}

// Creates `target` for an entry's bytes; the copy is `copy_into`'s.
Result<support::UniqueFd> create_staged(const std::filesystem::path& target, const FaultProbe& probe) {
  support::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return support::errno_error(errno).context(fmt::format("create {}", display(target)));
  QV_CHECK(probe_step(probe, "copy"), fmt::format("write {}", display(target)));
  return out;
}

// Writes the entry's bytes (checked again as they stream) into `out`.
Status copy_into(support::UniqueFd out, const manifest::ByteSource& source, const std::string& ctx) {
  std::vector<std::uint8_t> buf(kCopyChunk);
  for (;;) {
    QV_TRY_CTX(const std::size_t n, source(buf), ctx);
    if (n == 0) break;
    QV_CHECK(support::write_all_or_error(out.get(), {buf.data(), n}), ctx);
  }
  // Durable before the database commits to them: a recovery may move them in.
  if (::fsync(out.get()) != 0) return support::errno_error(errno).context(ctx);
  if (const int err = out.close(); err != 0) return support::errno_error(err).context(ctx);
  return {};
}

// The staged files' bytes, inflated, written and flushed on a few helper
// threads: each file's flush waits for the disk and its inflation for a
// core, so one at a time left both idle by turns. The files are opened in
// archive order by the caller's thread, which alone reads the scratch
// index and the zip's directory and calls the fault probe; at most one
// file per helper waits, so memory stays a buffer per helper.
class StagedCopies {
 public:
  StagedCopies() {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxStagingThreads);
    for (unsigned t = 0; t < threads; ++t) helpers_.emplace_back([this] { run(); });
  }
  StagedCopies(const StagedCopies&) = delete;
  StagedCopies& operator=(const StagedCopies&) = delete;
  ~StagedCopies() { static_cast<void>(finish()); }

  // Waits for a free helper; answers an earlier copy's failure instead.
  Status add(support::UniqueFd out, manifest::ByteSource source, std::string ctx, std::string stage_ctx) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || queued_.size() + busy_ < helpers_.size(); });
    if (failed_) return *failed_;
    queued_.push_back(Copy{std::move(out), std::move(source), std::move(ctx), std::move(stage_ctx)});
    changed_.notify_all();
    return {};
  }

  // Waits for every copy; the first failure, if any.
  Status finish() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (auto& helper : helpers_) {
      if (helper.joinable()) helper.join();
    }
    const std::lock_guard lock(mutex_);
    if (failed_) return *failed_;
    return {};
  }

 private:
  static constexpr unsigned kMaxStagingThreads = 4;

  struct Copy {
    support::UniqueFd out;
    manifest::ByteSource source;
    std::string ctx;
    std::string stage_ctx;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
      if (queued_.empty()) return;
      Copy copy = std::move(queued_.front());
      queued_.pop_front();
      if (failed_) continue;  // the import is refused: the rest is not copied
      ++busy_;
      lock.unlock();
      auto copied = copy_into(std::move(copy.out), copy.source, copy.ctx);
      lock.lock();
      --busy_;
      if (!copied.ok() && !failed_) failed_ = std::move(copied).error().context(copy.stage_ctx);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Copy> queued_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::optional<support::Error> failed_;
  std::vector<std::thread> helpers_;
};

// Every folder from the staged files' own up to the staging folder.
Status flush_staged_folders(const std::filesystem::path& staging, std::set<std::filesystem::path> folders) {
  for (auto f : std::set<std::filesystem::path>(folders)) {
    for (; f != staging && f.has_parent_path() && f != f.parent_path(); f = f.parent_path()) folders.insert(f);
  }
  folders.insert(staging);
  for (const auto& folder : folders) QV_CHECK(core::assets::flush_directory(folder));
  return {};
}

}  // namespace

Status check_assets_for_backup(const core::BackupStore& store, const core::ConsumableItem& item) {
  for (const auto& asset : item.assets) {
    QV_CHECK(validation::validate_backup_asset(item, asset));
    QV_TRY(auto path, store.resolve_asset_path(asset.relative_path));
    QV_CHECK(validation::verify_backup_asset_file_size(asset.relative_path, path, asset.size_bytes));
  }
  return {};
}

Result<StagedAssetDirectory> stage_asset_files(const core::BackupStore& store, ArchiveAssetFiles& files,
                                               const FaultProbe& probe) {
  QV_TRY(auto folder, data_folder_of(store));
  QV_CHECK(make_folders(folder), fmt::format("create profile data root {}", display(folder)));
  std::error_code ec;
  folder = std::filesystem::absolute(folder, ec);
  if (ec) return make_error(ec.message()).context(fmt::format("create profile data root {}", display(folder)));
  QV_TRY_CTX(auto directory, TempDirectory::create_in(folder),
             fmt::format("create profile temp directory {}", display(folder)));
  const auto items_folder = directory.path() / "assets" / "items";
  QV_CHECK(make_folders(items_folder), fmt::format("create staged asset directory {}", display(items_folder)));
  // An item's files come together: its folder is flushed once they are in
  // it, so no list of folders grows with the store. Their bytes follow on
  // the helpers, each file flushed by its own.
  std::filesystem::path filling;
  StagedCopies copies;
  QV_CHECK(files.for_each([&](std::string_view name, const ScratchIndex::AssetEntry& entry) -> Status {
    const auto target = directory.path() / name;
    if (target.parent_path() != filling) {
      if (!filling.empty()) {
        QV_CHECK(core::assets::flush_directory(filling),
                 fmt::format("stage backup asset directory {}", display(filling)));
      }
      filling = target.parent_path();
    }
    const std::string stage_ctx = fmt::format("stage backup asset {}", display(target));
    auto made = make_folders(target.parent_path());
    if (!made.ok()) {
      return std::move(made)
          .error()
          .context(fmt::format("create staged backup asset directory {}", display(target.parent_path())))
          .context(stage_ctx);
    }
    QV_TRY_CTX(auto source, files.open(entry.index, entry.size, entry.sha256), stage_ctx);
    QV_TRY_CTX(auto out, create_staged(target, probe), stage_ctx);
    return copies.add(std::move(out), std::move(source), fmt::format("write {}", display(target)), stage_ctx);
  }));
  QV_CHECK(copies.finish());
  std::set<std::filesystem::path> folders{items_folder};
  if (!filling.empty()) folders.insert(filling);
  QV_CHECK(flush_staged_folders(directory.path(), std::move(folders)),
           fmt::format("stage backup asset directory {}", display(items_folder)));
  return StagedAssetDirectory{items_folder, std::move(directory)};
}

Status commit_staged_asset_files(const core::BackupStore& store, StagedAssetDirectory staged, const FaultProbe& probe) {
  QV_TRY(const auto folder, data_folder_of(store));
  const auto root = folder / "assets";
  const auto live = root / "items";
  const auto previous = staged.directory.path() / core::assets::import_switch::kPreviousFolderName;
  QV_CHECK(make_folders(root), fmt::format("create asset root {}", display(root)));
  if (exists_no_follow(live)) {
    auto moved = probe_step(probe, "move live");
    if (moved.ok()) moved = rename_path(live, previous);
    QV_CHECK(std::move(moved), fmt::format("move existing backup asset directory {}", display(live)));
  }
  auto activated = probe_step(probe, "activate staged");
  if (activated.ok()) activated = rename_path(staged.items_folder, live);
  if (!activated.ok()) {
    if (exists_no_follow(previous)) static_cast<void>(rename_path(previous, live));
    return std::move(activated).error().context(
        fmt::format("activate staged backup asset directory {}", display(live)));
  }
  if (exists_no_follow(previous)) {
    std::error_code ec;
    if (auto probed = probe_step(probe, "remove previous"); !probed.ok()) {
      ec = std::make_error_code(std::errc::io_error);
    } else {
      std::filesystem::remove_all(previous, ec);
    }
    if (ec) log::warn(log::target::kAssets, "cleanup previous backup asset directory failed: {}", ec.message());
  }
  return {};
}

}  // namespace quenvale::backup::archive::assets
