#pragma once
// The store's upkeep: the background checks and clean-ups the program's own
// store runs once its windows are up, and the Insights aggregate it keeps
// current. Implemented by QuenvaleStore (core/store.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/cleanup.hpp"
#include "core/store_handle.hpp"
#include "support/result.hpp"

namespace quenvale::core {

using support::Result;
using support::Status;

using assets::cleanup::AssetCleanupReport;

// How a failure caused by a damaged page of the database file ends, and what
// the program's window says when its background check finds one.
inline constexpr std::string_view kDatabaseDamaged =
    "the database file is damaged; restore a backup (Settings, Backups)";
inline constexpr std::string_view kDatabaseDamagedNotice =
    "Quenvale's database file is damaged: some items or changes may be missing or fail to load. Restore a backup "
    "(Settings, Backups); the log holds the details.";

class StoreUpkeep {
 public:
  // Removes asset files that no row and no pending operation names: a walk
  // without the lock finds the candidates, each is then checked again and
  // removed under it.
  virtual Result<AssetCleanupReport> cleanup_orphaned_item_asset_files() = 0;
  // Removes unreferenced thumbnails, then the oldest ones once the cache
  // holds more than max_bytes, down to min(max_bytes, target_bytes).
  virtual Result<AssetCleanupReport> cleanup_item_asset_thumbnail_cache_with_limits(
      std::uint64_t max_bytes, std::uint64_t target_bytes, const std::stop_token& stop = {}) = 0;

  // Where a test holds the background clean-up; `after_walk` runs on its
  // thread between the walk and the re-checks, and must end once `stop` is
  // requested.
  struct HousekeepingHooks {
    std::function<void(std::stop_token stop)> after_walk;
    // Runs on the thread while the search index's counted check holds its snapshot.
    std::function<void()> during_index_check;
    // Told kDatabaseDamagedNotice when the database's check finds a damaged
    // page; the clean-ups and the index check then do not run.
    std::function<void(std::string_view notice)> on_damaged;
    // Asked, beside whether a call of the store is active, while the search
    // index's integrity-check runs: true stops it the same way.
    std::function<bool()> interrupt_index_check;
    // How long the store must be left alone before a stopped integrity-check
    // starts again, each time, when not the program's own growing period.
    std::optional<std::chrono::milliseconds> index_check_quiet;
    // How long the store must be left alone before the run starts, when not
    // the program's own.
    std::optional<std::chrono::milliseconds> settle;
    // Run on the thread before the database's check reads each table, and
    // when it waits for the store to be left alone before a table.
    std::function<void(std::string_view table)> before_page_check;
    std::function<void(std::string_view table)> page_check_gave_way;
    // How long the store must be left alone before that check goes on, when
    // not the program's own.
    std::optional<std::chrono::milliseconds> page_check_quiet;
  };
  // Checks the database's pages, then runs the search index's whole check
  // (rebuilding an index that FTS5 or the counts find damaged) and both
  // clean-ups once on a thread of the store's own, each read on a connection
  // of the run's own so that no list waits for it;
  // the store's end stops the run where it is and waits for it. A walk of every attachment
  // folder costs seconds on a large store, so only the program's own
  // long-lived store starts it, once its windows are up, not every opening
  // (a test's or another process's). The run starts once the store has been
  // left alone for a short while. A second call does nothing. The checks
  // are left out while the file and its log are as their last clean run
  // found them (a record beside it, younger than a week).
  virtual void start_background_housekeeping(HousekeepingHooks hooks = {}) = 0;
  // Waits for the background run to end and answers its orphan clean-up.
  virtual Result<AssetCleanupReport> wait_for_background_housekeeping() = 0;
  // Counts the search index's pages and rows against the items, runs FTS5's
  // own integrity-check, and rebuilds the index when either finds it damaged;
  // the opening checks only each segment's ends and that it is not empty.
  // The integrity-check holds the write lock while it reads, so it gives way
  // to every call of this store and starts again once the store has been
  // left alone for a while, as often as it takes, until `stop` is requested.
  virtual Status check_search_index_whole(const std::stop_token& stop = {}, const HousekeepingHooks& hooks = {}) = 0;
  // What SQLite's quick_check finds wrong with the database file's pages
  // (empty when nothing), read on a connection of its own one table (with its
  // indexes) at a time; after any call of the store it goes on only once the
  // store has been left alone for a while, until `stop` is requested.
  virtual Result<std::vector<std::string>> find_database_damage(const std::stop_token& stop = {},
                                                                const HousekeepingHooks& hooks = {}) = 0;
  // Reads the Insights aggregate again on a background thread whenever the
  // store's writes have settled for a second, so the view opens on a kept one.
  virtual void keep_insights_current() = 0;

 protected:
  StoreUpkeep() = default;
  ~StoreUpkeep() = default;
  StoreUpkeep(const StoreUpkeep&) = default;
  StoreUpkeep& operator=(const StoreUpkeep&) = default;
};

}  // namespace quenvale::core
