// The store's thumbnail resolution, its two clean-ups and the background run
// of both after the checks of the database and of the search index. The tree
// walks, decoding and encoding run without the store's lock, and the
// background reads go through connections of their own, so a slow thumbnail,
// a long walk or a check of every page never blocks other store calls; only
// each orphan's final re-check and removal, and a rebuild, take the lock.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "core/assets/asset_files.hpp"
#include "core/assets/cleanup.hpp"
#include "core/assets/import_switch.hpp"
#include "core/assets/thumbnails.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace {

namespace log = support::log;
namespace cleanup = assets::cleanup;

constexpr std::string_view kAssetColumns =
    "select id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, sha256, width, height, "
    "created_at from item_assets";

// The search index's integrity-check holds the write lock, so it stops for
// every call of the store. It starts again once no call came for a quiet
// period, which doubles with each stop up to the longest one: at a million
// items it needs about ten seconds alone, which a store in use leaves it
// only in its pauses, and a busy hour costs a few wasted starts.
constexpr std::chrono::milliseconds kIntegrityCheckQuiet{2000};
constexpr std::chrono::milliseconds kIntegrityCheckLongestQuiet{120'000};

// The check of the database's pages reads one table (with its indexes) at a
// time, each in a snapshot of its own on a connection of its own, so it holds
// no lock; after a call of the store it goes on with the next table only
// once the store has been left alone this long, and so takes the disk and a
// processor from nobody at work.
constexpr std::chrono::milliseconds kPageCheckQuiet{200};

// The run waits this long without a call of the store before it starts:
// a store just opened is about to be used (the first capture, the first
// pages), and its checks and walks would compete with that use for the
// disk, the processor and the write lock.
constexpr std::chrono::milliseconds kSettle{500};

// False when `stop` was requested during the pause.
bool pause(const std::stop_token& stop, std::chrono::milliseconds length) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock guard(mutex);
  wake.wait_for(guard, stop, length, [] { return false; });
  return !stop.stop_requested();
}

// Waits until no call took the store's lock for `quiet` and none holds it
// now, each call starting the period over, so a call longer than the period
// is not taken for quiet; false when `stop` was requested meanwhile.
bool wait_for_quiet(const std::stop_token& stop, const std::atomic<std::uint64_t>& lock_turns, std::mutex& calls,
                    std::chrono::milliseconds quiet) {
  for (;;) {
    const auto seen = lock_turns.load(std::memory_order_relaxed);
    if (!pause(stop, quiet)) return false;
    if (lock_turns.load(std::memory_order_relaxed) != seen) continue;
    const std::unique_lock<std::mutex> probe(calls, std::try_to_lock);
    if (probe.owns_lock()) return true;
  }
}

bool directory_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- What the last clean check saw ------------------------------------------
//
// The checks of the pages and of the search index read the whole file, which
// costs many times an opening; a store nobody changed since they found it in
// order is not read again until the record is a week old. The record lives
// beside the file, keyed to the identity and last change of the file and of
// its write-ahead log as the system keeps them (device, inode, size,
// modification and status-change times), so a copy or a replacement
// carrying the record along is checked again, and so is any write to either:
// a commit (which goes to the log), a checkpoint (which copies it into the
// file) or an outside change. The log is left as it is: the store never
// closes it, and folding it in at the start would both rewrite the file
// and make the first capture write the log anew. An empty or missing log
// holds nothing, so either counts as the same.

constexpr std::chrono::hours kCheckRecordLifetime{24 * 7};

struct FileMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileMark&) const = default;
};

struct StoreMark {
  FileMark file;
  FileMark log;  // all zero for an empty or missing log
  bool operator==(const StoreMark&) const = default;
};

std::int64_t nanoseconds_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileMark mark_of(const struct stat& st) {
  return FileMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size), nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}

std::optional<FileMark> mark_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mark_of(st);
}

std::optional<StoreMark> store_mark_of(const std::filesystem::path& database) {
  auto file = mark_of(database);
  if (!file) return std::nullopt;
  StoreMark mark{*file, {}};
  const auto log_path = database.string() + "-wal";
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return mark;
    return std::nullopt;
  }
  if (st.st_size > 0) {
    mark.log = mark_of(st);
    // SQLite hands the log to its file's owner at every opening by root,
    // which moves its status-change time; a write moves the other one.
    mark.log.changed_ns = 0;
  }
  return mark;
}

std::filesystem::path check_record_path(const std::filesystem::path& database) {
  return database.string() + ".checked";
}

struct CheckRecord {
  StoreMark mark;
  std::int64_t checked_at_ms = 0;
};

constexpr std::string_view kCheckRecordHeader = "quenvale-check 2";

// Anything unreadable counts as no record: the checks then run.
std::optional<CheckRecord> read_check_record(const std::filesystem::path& database) {
  auto bytes = assets::read_whole_file(check_record_path(database));
  if (!bytes.ok() || bytes->size() > 512) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text.starts_with(kCheckRecordHeader)) return std::nullopt;
  text.remove_prefix(kCheckRecordHeader.size());
  std::array<std::int64_t, 11> fields{};
  for (auto& field : fields) {
    if (!text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), field);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  if (text != "\n") return std::nullopt;
  auto file_mark = [&](std::size_t at) {
    return FileMark{static_cast<std::uint64_t>(fields[at]), static_cast<std::uint64_t>(fields[at + 1]), fields[at + 2],
                    fields[at + 3], fields[at + 4]};
  };
  return CheckRecord{StoreMark{file_mark(0), file_mark(5)}, fields[10]};
}

void remove_check_record(const std::filesystem::path& database) { ::unlink(check_record_path(database).c_str()); }

// Records `mark` as checked. A file or log changed within the clock tick of
// the record's own writing could keep its times: such a record is dropped,
// and the next start checks again.
Status write_check_record(const std::filesystem::path& database, const StoreMark& mark, std::int64_t now_ms) {
  const auto path = check_record_path(database);
  auto fields = [](const FileMark& m) {
    return fmt::format("{} {} {} {} {}", static_cast<std::int64_t>(m.device), static_cast<std::int64_t>(m.inode),
                       m.size, m.modified_ns, m.changed_ns);
  };
  const std::string text =
      fmt::format("{} {} {} {}\n", kCheckRecordHeader, fields(mark.file), fields(mark.log), now_ms);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  QV_CHECK(assets::write_file_atomically(path.string() + ".tmp", path, bytes,
                                         {"write database check record", "install database check record"}));
  const auto written = mark_of(path);
  if (!written || written->modified_ns <= std::max(mark.file.modified_ns, mark.log.modified_ns)) {
    remove_check_record(database);
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> QuenvaleStore::resolve_item_asset_thumbnail_path(std::string_view asset_id) {
  ItemAsset asset;
  {
    auto guard = lock();
    QV_TRY_CTX(auto stmt, connection_.prepare(fmt::format("{} where id = ?1 limit 1", kAssetColumns)),
               "find item asset");
    QV_CHECK(stmt.bind_all(asset_id), "find item asset");
    QV_TRY_CTX(bool has_row, stmt.step(), "find item asset");
    if (!has_row) return Error("item asset is not registered");
    QV_TRY_CTX(asset, item_asset_from_row(stmt), "find item asset");
  }
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);
  QV_TRY(auto relative, assets::thumbnails::item_asset_thumbnail_relative_path(asset));
  QV_TRY(auto path, assets::cache_path_in_data_root(data_root, relative));
  if (assets::thumbnails::cached_thumbnail_usable(path)) return path;

  QV_TRY(auto bytes, read_item_asset_bytes(asset));
  QV_TRY(auto encoded, assets::thumbnails::make_thumbnail(bytes, asset.mime_type));
  QV_CHECK(assets::thumbnails::write_thumbnail_cache_file(path, encoded));

  auto trimmed = cleanup_item_asset_thumbnail_cache_with_limits(cleanup::kThumbnailCacheMaxBytes,
                                                                cleanup::kThumbnailCacheTargetBytes);
  if (!trimmed.ok()) {
    log::warn(log::target::kAssets, "thumbnail cache cleanup after generation failed asset_id={} error={}", asset.id,
              trimmed.error().outermost());
  }
  return path;
}

Result<AssetCleanupReport> QuenvaleStore::cleanup_orphaned_item_asset_files() { return sweep_orphaned_files({}, {}); }

Result<AssetCleanupReport> QuenvaleStore::sweep_orphaned_files(const std::stop_token& stop,
                                                               const std::function<void(std::stop_token)>& after_walk) {
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);
  const auto folder = data_root / "assets" / "items";
  const auto marker = data_root / assets::import_switch::kMarkerName;
  AssetCleanupReport report;
  if (!directory_exists(folder)) return report;
  // While an import switches folders (or one waits for recovery), the rows
  // and the files disagree on purpose.
  auto switch_unsettled = [&] {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) return false;
    log::info(log::target::kAssets, "orphan asset cleanup skipped: a backup import switch is not settled");
    return true;
  };
  if (switch_unsettled()) return report;

  // The rows' paths only narrow the walk down to candidates, so they are read
  // in a snapshot of a connection of the clean-up's own and the store stays free.
  cleanup::ReferencedPaths referenced;
  {
    std::optional<sqlite::Connection> own;
    QV_TRY_CTX(auto reading, begin_read_apart(own), "read item asset cleanup paths");
    QV_TRY_CTX(auto stmt, reading.db().prepare("select relative_path from item_assets"),
               "prepare item asset cleanup query");
    for (;;) {
      QV_TRY_CTX(bool has_row, stmt.step(), "query item asset cleanup paths");
      if (!has_row) break;
      QV_TRY_CTX(auto path, stmt.text(0), "map item asset cleanup paths");
      referenced.insert(std::move(path));
    }
  }
  QV_TRY(auto found, cleanup::find_orphan_candidates(data_root, folder, referenced, stop));
  if (after_walk) after_walk(stop);

  // Each candidate is decided under the lock against what holds now: a row or
  // a pending capture committed since the walk, or a capture of this store
  // (which writes its files under the lock), keeps it. Pending captures are
  // asked about only for the files no row names, so a long unsynced history
  // costs nothing when there are no orphans.
  Status check_failed;
  for (const auto& candidate : found.files) {
    if (stop.stop_requested()) return report;
    auto guard = lock();
    if (switch_unsettled()) return report;
    cleanup::OrphanProtection protection;
    protection.now = clock_->now();
    protection.still_needed = [this](const std::string& relative) -> Result<bool> {
      {
        QV_TRY(auto row, connection_.prepare("select 1 from item_assets where relative_path = ?1"));
        QV_CHECK(row.bind_all(relative));
        QV_TRY(bool named, row.step());
        if (named) return true;
      }
      return store_facade::asset_pending_sync(connection_, relative);
    };
    auto removed = cleanup::remove_orphan_if_unclaimed(candidate, protection, report);
    if (!removed.ok()) {
      // The file stays; the rest are still decided and the clean-up fails once they are.
      if (check_failed.ok()) check_failed = std::move(removed).error();
      continue;
    }
    if (*removed) cleanup::remove_emptied_folders(folder, candidate.path.parent_path());
  }
  // A folder found empty goes only when it has not changed for the grace
  // period: another store may have just made it for a file it is writing.
  for (const auto& empty : found.empty_folders) {
    if (stop.stop_requested()) break;
    auto guard = lock();
    cleanup::remove_emptied_folders(folder, empty, clock_->now() - cleanup::kOrphanMinAge);
  }
  QV_CHECK(check_failed);
  return report;
}

Result<AssetCleanupReport> QuenvaleStore::cleanup_item_asset_thumbnail_cache_with_limits(std::uint64_t max_bytes,
                                                                                         std::uint64_t target_bytes,
                                                                                         const std::stop_token& stop) {
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);
  const auto folder = data_root / "cache" / "assets" / "items";
  AssetCleanupReport report;
  if (!directory_exists(folder)) return report;

  cleanup::ReferencedPaths referenced;
  {
    std::optional<sqlite::Connection> own;
    QV_TRY_CTX(auto reading, begin_read_apart(own), "read item asset thumbnail cleanup paths");
    QV_TRY_CTX(auto stmt, reading.db().prepare(kAssetColumns), "prepare item asset thumbnail cleanup query");
    for (;;) {
      QV_TRY_CTX(bool has_row, stmt.step(), "query item asset thumbnail cleanup paths");
      if (!has_row) break;
      QV_TRY_CTX(auto asset, item_asset_from_row(stmt), "map item asset thumbnail cleanup paths");
      if (asset.kind == "image") {
        QV_TRY(auto relative, assets::thumbnails::item_asset_thumbnail_relative_path(asset));
        referenced.insert(std::move(relative));
      } else if (auto relative = assets::thumbnails::item_asset_thumbnail_relative_path(asset); relative.ok()) {
        // A thumbnail the resolution made for a PNG or JPEG file attachment
        // stays, so the path it answered still names a file.
        referenced.insert(std::move(*relative));
      }
    }
  }
  std::vector<cleanup::ThumbnailCacheEntry> kept;
  QV_CHECK(cleanup::remove_stale_thumbnail_cache_files(data_root, folder, referenced, kept, report, stop));
  if (stop.stop_requested()) return report;  // `kept` is not the whole cache
  QV_CHECK(cleanup::remove_empty_thumbnail_cache_directories(folder, folder));
  std::uint64_t total = 0;
  for (const auto& entry : kept) total += entry.size_bytes;
  if (kept.empty() || total <= max_bytes) return report;
  cleanup::trim_thumbnail_cache(std::move(kept), max_bytes, target_bytes, report);
  QV_CHECK(cleanup::remove_empty_thumbnail_cache_directories(folder, folder));
  return report;
}

void QuenvaleStore::start_background_housekeeping(HousekeepingHooks hooks) {
  if (!database_path_ || housekeeping_.joinable()) return;
  housekeeping_ = std::jthread([this, hooks = std::move(hooks)](const std::stop_token& stop) {
    if (!wait_for_quiet(stop, lock_turns_, mutex_, hooks.settle.value_or(kSettle))) {
      housekeeping_outcome_.emplace(Error("the store closed before its clean-ups ran"));
      return;
    }
    const auto& database = *database_path_;
    const auto before = store_mark_of(database);
    const auto record = read_check_record(database);
    const auto now_ms = support::unix_millis(clock_->now());
    const auto lifetime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckRecordLifetime).count();
    if (before && record && record->mark == *before && now_ms >= record->checked_at_ms &&
        now_ms - record->checked_at_ms < lifetime_ms) {
      log::info(log::target::kStorage,
                "database checks skipped: the file and its log have not changed since their clean check at {}",
                support::format_rfc3339_utc(support::SystemTime(std::chrono::milliseconds(record->checked_at_ms))));
    } else {
      // On a damaged file a rebuild could fail half-way and rows that cannot
      // be read would leave their attachment files looking orphaned: nothing
      // else runs.
      auto damage = find_database_damage(stop, hooks);
      if (stop.stop_requested()) {
        housekeeping_outcome_.emplace(Error("the store closed before its clean-ups ran"));
        return;
      }
      if (!damage.ok()) {
        log::warn(log::target::kStorage, "database check after profile open failed: {}", damage.error().full());
      } else if (!damage->empty()) {
        remove_check_record(database);
        std::string detail;
        for (const auto& problem : *damage) detail += (detail.empty() ? "" : "; ") + problem;
        log::error(log::target::kStorage, "database file is damaged; quick_check found {} problems: {}", damage->size(),
                   detail);
        if (hooks.on_damaged) hooks.on_damaged(kDatabaseDamagedNotice);
        housekeeping_outcome_.emplace(Error(std::string(kDatabaseDamaged)));
        return;
      }
      auto index = check_search_index_whole(stop, hooks);
      if (!index.ok()) {
        log::warn(log::target::kSearch, "search index check after profile open failed: {}", index.error().full());
      }
      // Only checks that ran whole over the file as it still is are recorded;
      // what the store wrote since sits in the log, and the file's next
      // change brings the checks back.
      if (damage.ok() && index.ok() && !stop.stop_requested() && before && store_mark_of(database) == before) {
        if (auto written = write_check_record(database, *before, now_ms); !written.ok()) {
          log::warn(log::target::kStorage, "database check record not written: {}", written.error().full());
        }
      }
    }
    if (stop.stop_requested()) {
      housekeeping_outcome_.emplace(Error("the store closed before its clean-ups ran"));
      return;
    }
    auto orphans = sweep_orphaned_files(stop, hooks.after_walk);
    if (!orphans.ok()) {
      log::warn(log::target::kAssets, "orphan asset cleanup after profile open failed: {}", orphans.error().full());
    } else if (orphans->removed_files > 0) {
      log::info(log::target::kAssets, "orphan asset cleanup removed files={} bytes={}", orphans->removed_files,
                orphans->removed_bytes);
    }
    if (!stop.stop_requested()) {
      if (auto cache = cleanup_item_asset_thumbnail_cache_with_limits(cleanup::kThumbnailCacheMaxBytes,
                                                                      cleanup::kThumbnailCacheTargetBytes, stop);
          !cache.ok()) {
        log::warn(log::target::kAssets, "thumbnail cache cleanup after profile open failed: {}", cache.error().full());
      }
    }
    housekeeping_outcome_.emplace(std::move(orphans));
  });
}

Result<std::vector<std::string>> QuenvaleStore::find_database_damage(const std::stop_token& stop,
                                                                     const HousekeepingHooks& hooks) {
  std::vector<std::string> problems;
  // A file too damaged to be read at all fails the check itself.
  auto unreadable = [&](Error error) -> Result<std::vector<std::string>> {
    if (error.kind() != support::ErrorKind::damaged) return std::move(error).context("quick_check");
    problems.push_back(error.full());
    return problems;
  };
  std::optional<sqlite::Connection> own;
  auto tables = [&]() -> Result<std::vector<std::string>> {
    QV_TRY(auto reading, begin_read_apart(own));
    QV_TRY(auto stmt, reading.db().prepare("select name from sqlite_schema where type = 'table' and rootpage > 0 "
                                           "order by rootpage"));
    // The schema's own step also checks the list of free pages.
    std::vector<std::string> names{"sqlite_schema"};
    for (;;) {
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      QV_TRY(auto name, stmt.text(0));
      names.push_back(std::move(name));
    }
    return names;
  }();
  if (!tables.ok()) return unreadable(std::move(tables).error());
  const auto quiet = hooks.page_check_quiet.value_or(kPageCheckQuiet);
  auto turns = lock_turns_.load(std::memory_order_relaxed);
  for (const auto& table : *tables) {
    // A call of the store came since the last table: its user is at work,
    // and the next table waits until the store has been left alone. Without
    // a connection of its own each table's check holds the store's lock.
    if (own && lock_turns_.load(std::memory_order_relaxed) != turns) {
      if (hooks.page_check_gave_way) hooks.page_check_gave_way(table);
      if (!wait_for_quiet(stop, lock_turns_, mutex_, quiet))
        return Error("the store closed before its database check ended");
    }
    if (stop.stop_requested()) return Error("the store closed before its database check ended");
    turns = lock_turns_.load(std::memory_order_relaxed);
    if (hooks.before_page_check) hooks.before_page_check(table);
    auto checked = [&]() -> Result<std::vector<std::string>> {
      QV_TRY(auto reading, begin_read_on(own, "begin background read"));
      return sqlite::quick_check(reading.db(), table);
    }();
    if (!checked.ok()) return unreadable(std::move(checked).error().context(fmt::format("check table {}", table)));
    for (auto& row : *checked) {
      if (row != "ok") problems.push_back(std::move(row));
    }
  }
  return problems;
}

Status QuenvaleStore::check_search_index_whole(const std::stop_token& stop, const HousekeepingHooks& hooks) {
  // Counting a large store's items and reading every page of the index take
  // a while, so both run on a connection of the check's own; only a rebuild
  // takes the lock.
  std::optional<std::string> reason;
  {
    std::optional<sqlite::Connection> own;
    QV_TRY_CTX(auto reading, begin_read_apart(own), "read search index");
    QV_TRY_CTX(reason, store_facade::search_index_incomplete(reading.db()), "check whole search index");
    if (hooks.during_index_check) hooks.during_index_check();
  }
  if (!reason) {
    QV_TRY_CTX(auto own, open_apart(true), "check search index integrity");
    if (!own) {
      // Without WAL a reader would hold up the store's commits: the check
      // runs on the store's own connection.
      auto guard = lock();
      QV_TRY_CTX(reason, store_facade::search_index_integrity_failure(connection_), "check search index integrity");
    } else {
      // Any call of the store may be about to write: the check lets go of
      // the write lock at once and starts again once the store is left alone.
      const auto give_way = [this, &stop, &hooks] {
        if (stop.stop_requested()) return true;
        if (hooks.interrupt_index_check && hooks.interrupt_index_check()) return true;
        std::unique_lock<std::mutex> probe(mutex_, std::try_to_lock);
        return !probe.owns_lock();
      };
      auto quiet = hooks.index_check_quiet.value_or(kIntegrityCheckQuiet);
      const auto longest = hooks.index_check_quiet.value_or(kIntegrityCheckLongestQuiet);
      for (int attempt = 1;; ++attempt) {
        auto checked = [&] {
          sqlite::StatementYield yield(*own, give_way);
          return store_facade::search_index_integrity_failure(*own);
        }();
        if (checked.ok()) {
          reason = std::move(checked).value();
          break;
        }
        const auto kind = checked.error().kind();
        if (kind != support::ErrorKind::cancelled && kind != support::ErrorKind::busy) {
          return std::move(checked).error().context(fmt::format("check search index integrity (attempt {})", attempt));
        }
        log::debug(log::target::kSearch,
                   "search index integrity-check {} gave way; it starts again after {} ms of quiet", attempt,
                   quiet.count());
        if (!wait_for_quiet(stop, lock_turns_, mutex_, quiet)) return {};
        quiet = std::min(quiet * 2, longest);
      }
    }
  }
  if (!reason) return {};
  auto guard = lock();
  return store_facade::rebuild_search_index_for(connection_, *reason).context("check whole search index");
}

Result<AssetCleanupReport> QuenvaleStore::wait_for_background_housekeeping() {
  if (housekeeping_.joinable()) housekeeping_.join();
  if (!housekeeping_outcome_) return Error("no background housekeeping has run");
  return *housekeeping_outcome_;
}

}  // namespace quenvale::core
