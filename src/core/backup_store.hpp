#pragma once
// What a backup reads and replaces in the store: the database file and its
// data folder, whole copies of the database, and the replacement of all user
// data by an archive's. Implemented by QuenvaleStore (core/store.hpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/store_handle.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core {

using support::Status;

// What an export reads back from its own SQLite copy.
struct BackupSnapshotLists {
  std::vector<SpaceType> space_types;
  std::vector<Space> spaces;
  std::vector<ConsumableItem> items;
};

class BackupStore {
 public:
  // The database file; none for a store without one. Its folder is the data
  // root of attachments and thumbnails.
  [[nodiscard]] virtual const std::optional<std::filesystem::path>& database_path() const = 0;
  // The clock the store stamps its changes with; whatever works beside the
  // store (a backup's times) reads this one too.
  [[nodiscard]] virtual const support::Clock& clock() const = 0;
  // The data root joined with a relative path under "assets/items/"; takes no lock.
  virtual Result<std::filesystem::path> resolve_asset_path(std::string_view relative_path) const = 0;

  // Online copy of the live database into `target` (replaced when it exists).
  virtual Status snapshot_database_to(const std::filesystem::path& target) = 0;
  // Copies the database to `target` and reads the archive's lists from the copy.
  virtual Result<BackupSnapshotLists> export_backup_snapshot_to(const std::filesystem::path& target) = 0;
  // The same copy with only its Space Types and Spaces read; the items are
  // visited from the copy with `for_each_backup_item`, one at a time.
  virtual Result<BackupSnapshotLists> export_backup_snapshot_head_to(const std::filesystem::path& target) = 0;
  // Replaces all user data in one transaction and disconnects Cloud Sync;
  // the transaction also records the id of the import's folder switch.
  virtual Status replace_with_backup_data(const BackupArchiveData& data, std::string_view switch_id = {}) = 0;
  // The same with the items fed one at a time by `items` (`head.items` is
  // not read): a failure of the feed rolls the whole transaction back.
  using BackupItemSource = std::function<Status(const BackupItemVisitor&)>;
  virtual Status replace_with_backup_data(const BackupArchiveData& head, const BackupItemSource& items,
                                          std::string_view switch_id = {}) = 0;
  virtual Status restore_database_from_snapshot(const std::filesystem::path& snapshot) = 0;

 protected:
  BackupStore() = default;
  ~BackupStore() = default;
  BackupStore(const BackupStore&) = default;
  BackupStore& operator=(const BackupStore&) = default;
};

// Visits the items of a copy that export_backup_snapshot_head_to made.
Status for_each_backup_item(const std::filesystem::path& snapshot,
                            const std::function<Status(const ConsumableItem&)>& visit);
// The row ids of the copy's items in archive order: sorted once (SQLite's
// sorter spills into the temporary folder), for every walk over the copy.
Result<std::vector<std::int64_t>> backup_item_order(const std::filesystem::path& snapshot);
// The same walk in that order.
Status for_each_backup_item(const std::filesystem::path& snapshot, const std::vector<std::int64_t>& order,
                            const std::function<Status(const ConsumableItem&)>& visit);

}  // namespace quenvale::core
