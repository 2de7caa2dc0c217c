#pragma once
// The local store: one SQLite connection behind one mutex, plus the optional
// path of the database file (its folder is the data root of attachments and
// thumbnails). Every method locks the mutex for its whole run, so one
// instance serves one caller at a time; several instances share a file
// through SQLite's locking and the busy timeout. A file-backed store also
// keeps a read-only connection behind a mutex of its own for the item lists
// and searches: WAL lets them read a committed snapshot beside a write, so a
// long list never holds up a capture.
//
// Its methods are declared, by role, in the headers it implements; a caller
// that needs one role includes that role's header and takes the role, one
// that uses several takes core::LocalStore (core/local_store.hpp), and only
// what opens the store includes this one.
// Functions on a connection the caller already holds are declared in
// core/store_facade/on_connection.hpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/local_store.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store_handle.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core {

using support::Error;
using support::Result;
using support::Status;

class QuenvaleStore final : public LocalStore {
 public:
  QuenvaleStore(const QuenvaleStore&) = delete;
  QuenvaleStore& operator=(const QuenvaleStore&) = delete;
  ~QuenvaleStore();

  // ---- Opening ----------------------------------------------------------

  // Every opening takes the clock that stamps the store's changes (creation,
  // edit and deletion times, the Trash's purge dates); it must outlive the store.
  // A program opens its store once and hands that one to every part of it;
  // only another process opens the file again.
  // Opens (creating the data folder and the file when missing) the store at `path`.
  static Result<StoreHandle> open_at(const std::filesystem::path& path,
                                     const support::Clock& clock = support::system_clock());
  // A store without a file: no attachments, no snapshot, no housekeeping.
  static Result<StoreHandle> open_in_memory(const support::Clock& clock = support::system_clock());
  // Configures an open connection, brings its schema to the supported
  // version and, for a file-backed store, runs the housekeeping.
  static Result<StoreHandle> from_connection(sqlite::Connection connection,
                                             std::optional<std::filesystem::path> database_path,
                                             const support::Clock& clock = support::system_clock());

  // ---- ItemStore ------------------------------------------------------------

  Result<ConsumableItem> capture_item_with_assets(std::string_view body, std::optional<QueueId> queue,
                                                  std::optional<std::string> space_id, std::string_view source,
                                                  std::vector<DecodedCaptureAsset> assets) override;
  Result<std::vector<ConsumableItem>> reorder_items(QueueId queue, std::optional<std::string> space_id,
                                                    const std::vector<std::string>& item_ids) override;
  Result<ConsumableItem> set_item_starred(std::string_view item_id, bool starred) override;
  Result<ConsumableItem> update_item_body(std::string_view item_id, std::string_view body) override;
  Result<ConsumableItem> update_item_space(std::string_view item_id, std::string_view space_id) override;
  Result<ConsumableItem> delete_item(std::string_view item_id) override;
  Result<ConsumableItem> restore_item(std::string_view item_id) override;
  Result<ConsumableItem> attach_assets_to_item(std::string_view item_id,
                                               std::vector<DecodedCaptureAsset> assets) override;
  Result<ConsumableItem> detach_asset_from_item(std::string_view item_id, std::string_view asset_id) override;
  Result<std::filesystem::path> resolve_registered_asset_path(std::string_view relative_path) override;
  Result<std::filesystem::path> resolve_item_asset_thumbnail_path(std::string_view asset_id) override;
  Result<std::vector<ConsumableItem>> list_items(std::string_view view, std::optional<std::string> space_id) override;
  Result<ItemPage> list_items_page(std::string_view view, std::optional<std::string> space_id,
                                   std::optional<std::string> space_type_id, std::uint64_t limit,
                                   std::optional<std::string> after) override;
  Result<ItemPage> list_items_page_before(std::string_view view, std::optional<std::string> space_id,
                                          std::optional<std::string> space_type_id, std::uint64_t limit,
                                          std::optional<std::string> before) override;
  Result<ViewCounts> count_items(const std::optional<std::string>& space_id,
                                 const std::optional<std::string>& space_type_id) override;
  Result<InsightsSummary> insights_summary(std::int64_t now_ms) override;
  Result<std::optional<ConsumableItem>> get_next_item(QueueId queue, std::optional<std::string> after_item_id,
                                                      std::optional<std::string> space_id) override;
  Result<std::vector<ConsumableItem>> search_items(std::string_view query, std::optional<std::string> space_id,
                                                   std::optional<std::string> space_type_id,
                                                   std::uint64_t limit) override;
  Result<SearchPage> search_items_page(std::string_view query, std::optional<std::string> space_id,
                                       std::optional<std::string> space_type_id, std::uint64_t limit) override;
  Result<SearchPage> search_items_page(std::string_view query, std::optional<std::string> space_id,
                                       std::optional<std::string> space_type_id, std::uint64_t limit,
                                       const queries::SearchBounds& bounds) override;
  Result<CapturePreferences> get_capture_preferences() override;
  Result<CapturePreferences> set_capture_preferences(const CapturePreferences& preferences) override;

  // ---- SpaceStore -----------------------------------------------------------

  Result<std::vector<Space>> list_spaces(bool include_archived) override;
  Result<Space> create_space_with_type(std::string_view name, std::string_view space_type_id) override;
  Result<Space> rename_space(std::string_view space_id, std::string_view name) override;
  Result<Space> update_space_type(std::string_view space_id, std::string_view space_type_id) override;
  Result<Space> archive_space(std::string_view space_id) override;
  Result<Space> restore_space(std::string_view space_id) override;
  Result<std::vector<SpaceType>> list_space_types(bool include_archived) override;
  Result<SpaceType> create_space_type(std::string_view name) override;
  Result<SpaceType> rename_space_type(std::string_view space_type_id, std::string_view name) override;
  Result<SpaceType> archive_space_type(std::string_view space_type_id,
                                       std::string_view replacement_space_type_id) override;
  Result<SpaceType> restore_space_type(std::string_view space_type_id) override;

  // ---- SyncStore ------------------------------------------------------------

  Result<core::SyncState> sync_state() override;
  Result<core::SyncStatus> sync_status() override;
  Result<core::SyncStatus> record_sync_started() override;
  Result<core::SyncStatus> enable_sync(std::string_view vault_id, std::string_view device_id) override;
  Result<core::SyncStatus> set_sync_error(std::string_view message) override;
  Result<core::SyncStatus> set_sync_paused(bool paused) override;
  Result<core::SyncStatus> save_sync_session(const core::SyncSession& session) override;
  Result<core::SyncStatus> clear_sync_session() override;
  Result<core::SyncStatus> record_sync_failure(SyncUiState state, std::string_view message,
                                               SyncErrorKind kind = SyncErrorKind::other) override;
  Result<core::SyncStatus> record_sync_success(std::int64_t last_pulled_server_seq) override;
  Result<std::optional<std::string>> take_sync_rename_notice() override;
  Result<std::vector<SyncEvent>> list_pending_sync_events() override;
  Result<std::int64_t> count_pending_sync_events() override;
  Result<PendingSyncPage> list_pending_sync_events_after(std::size_t limit,
                                                         const std::optional<PendingSyncPosition>& after) override;
  Result<std::set<std::string>> pending_sync_entities(bool creates_only = false) override;
  Status mark_sync_events_pushed(const std::vector<SyncPushAck>& acks) override;
  Result<bool> bootstrap_snapshot_pending() override;
  Status set_bootstrap_snapshot_pending(bool pending) override;
  Result<std::optional<std::string>> sync_republish_reason() override;
  Status start_sync_over(std::optional<std::string_view> republish_reason) override;
  Status republish_sync_records(const std::vector<SpaceType>& space_types, const std::vector<Space>& spaces,
                                const std::vector<ConsumableItem>& items) override;
  Result<std::int64_t> apply_sync_events(const std::vector<SyncEvent>& events, const SyncRefusals& refused = {},
                                         std::optional<std::int64_t> carried = std::nullopt) override;
  Result<std::optional<std::string>> take_sync_refusal_notice() override;
  Status note_sync_left_out_attachments(const std::vector<SyncLeftOutAttachment>& left_out, bool history) override;
  Result<std::optional<std::string>> take_sync_attachment_notice() override;
  Status record_skipped_sync_records(const std::vector<SyncSkippedRecord>& skipped) override;
  Status apply_sync_snapshot(const SyncSnapshot& snapshot) override;
  Result<SyncSnapshot> build_sync_snapshot() override;
  Result<std::optional<ItemAsset>> find_item_asset_at(std::string_view relative_path) override;
  Result<bool> item_asset_file_valid(const ItemAsset& asset) override;
  Result<std::vector<std::uint8_t>> read_item_asset_bytes(const ItemAsset& asset) override;
  Status write_item_asset_bytes(const ItemAsset& asset, std::span<const std::uint8_t> bytes) override;
  Status write_item_asset_from(
      const ItemAsset& asset,
      const std::function<Status(const std::function<Status(std::span<const std::uint8_t>)>&)>& source) override;

  // ---- BackupStore ----------------------------------------------------------

  [[nodiscard]] const std::optional<std::filesystem::path>& database_path() const override { return database_path_; }
  [[nodiscard]] const support::Clock& clock() const override { return *clock_; }
  Result<std::filesystem::path> resolve_asset_path(std::string_view relative_path) const override;
  Status snapshot_database_to(const std::filesystem::path& target) override;
  Result<BackupSnapshotLists> export_backup_snapshot_to(const std::filesystem::path& target) override;
  Result<BackupSnapshotLists> export_backup_snapshot_head_to(const std::filesystem::path& target) override;
  Status replace_with_backup_data(const BackupArchiveData& data, std::string_view switch_id = {}) override;
  Status replace_with_backup_data(const BackupArchiveData& head, const BackupItemSource& items,
                                  std::string_view switch_id = {}) override;
  Status restore_database_from_snapshot(const std::filesystem::path& snapshot) override;

  // ---- StoreUpkeep ----------------------------------------------------------

  Result<AssetCleanupReport> cleanup_orphaned_item_asset_files() override;
  Result<AssetCleanupReport> cleanup_item_asset_thumbnail_cache_with_limits(std::uint64_t max_bytes,
                                                                            std::uint64_t target_bytes,
                                                                            const std::stop_token& stop = {}) override;
  void start_background_housekeeping(HousekeepingHooks hooks = {}) override;
  Result<AssetCleanupReport> wait_for_background_housekeeping() override;
  Status check_search_index_whole(const std::stop_token& stop = {}, const HousekeepingHooks& hooks = {}) override;
  Result<std::vector<std::string>> find_database_damage(const std::stop_token& stop = {},
                                                        const HousekeepingHooks& hooks = {}) override;
  void keep_insights_current() override;

 private:
  QuenvaleStore(sqlite::Connection connection, std::optional<std::filesystem::path> database_path,
                const support::Clock& clock);

  // The store clock's time as stored ("2026-03-01T09:15:02.120+00:00").
  std::string now_text() const { return support::format_rfc3339_utc(clock_->now()); }

  // Runs the version gate, the migration and the baseline with the lock held.
  Status migrate_locked();
  // Whether the migration would change anything in a file already at the supported version.
  Result<bool> schema_needs_changes_locked();
  // What follows every opening of a file before it is used: an interrupted
  // import switch settled, dead work files removed; failures are only logged.
  void run_housekeeping();
  // The orphan clean-up, ending early once `stop` is requested.
  Result<AssetCleanupReport> sweep_orphaned_files(const std::stop_token& stop,
                                                  const std::function<void(std::stop_token)>& after_walk);
  // The id of the last import's folder switch that committed, if any.
  Result<std::optional<std::string>> committed_import_switch();

  [[nodiscard]] std::unique_lock<std::mutex> lock() const {
    lock_turns_.fetch_add(1, std::memory_order_relaxed);
    return std::unique_lock<std::mutex>(mutex_);
  }

  // One read on the reading connection (the store's own one when it has
  // none), all its statements in one snapshot; members end in reverse order,
  // so the snapshot ends before the lock is let go.
  struct Reading {
    std::unique_lock<std::mutex> guard;
    sqlite::Connection* connection = nullptr;
    std::optional<sqlite::Transaction> snapshot;
    [[nodiscard]] sqlite::Connection& db() const { return *connection; }
  };
  Result<Reading> begin_read();
  // A list page forward after `cursor`, or backward before it.
  Result<ItemPage> read_item_page(std::string_view view, std::optional<std::string> space_id,
                                  std::optional<std::string> space_type_id, std::uint64_t limit,
                                  std::optional<std::string> cursor, bool backward);
  // A connection of its own to the file, read-only or (for a check that
  // FTS5 runs as a write) read-write; nothing when the store has no reading
  // connection, whose absence means the file is not in WAL mode.
  Result<std::optional<sqlite::Connection>> open_apart(bool writes) const;
  // As begin_read, on a connection of the caller's own (`own`, which must
  // outlive the reading) when open_apart gives one.
  Result<Reading> begin_read_apart(std::optional<sqlite::Connection>& own);
  // A new snapshot on `own`, already opened apart (or on the reading
  // connection when it is empty); `step` names the read in an error.
  Result<Reading> begin_read_on(std::optional<sqlite::Connection>& own, std::string step);
  // As begin_read, on the searches' own reading connection (opened by the
  // first search and kept), so a list never waits behind a search; on the
  // reading connection when the file has none to spare.
  Result<Reading> begin_search_read();
  // Opens the reading connection of a file in WAL mode; without one (another
  // journal mode, a failure, logged) reads share the store's connection.
  void open_reader();
  // Compiles a capture's statements on the store's connection and reads the
  // pages a capture starts from, a step at a time, until any call takes the
  // lock (`turns` counts them) or `stop` (open_assets.cpp).
  void warm_up_writer(const std::stop_token& stop, std::uint64_t turns);

  mutable std::mutex mutex_;
  // How often the lock was asked for: a background check that holds the
  // write lock waits for it to stand still before it starts again.
  mutable std::atomic<std::uint64_t> lock_turns_{0};
  sqlite::Connection connection_;
  mutable std::mutex read_mutex_;
  std::optional<sqlite::Connection> reader_;
  std::mutex search_read_mutex_;
  std::optional<sqlite::Connection> search_reader_;
  // Moved on by every search as it starts, before it waits for the search
  // connection: the search under way then stops at its next check.
  std::atomic<std::uint64_t> search_turns_{0};
  // The kept Insights aggregate (insights.cpp); only with a reader, whose
  // data version tells whether the file changed since.
  struct InsightsCache;
  struct InsightsCacheEnd {
    void operator()(InsightsCache* cache) const;
  };
  std::unique_ptr<InsightsCache, InsightsCacheEnd> insights_;
  void open_insights_cache();
  void insights_changed();
  void keep_insights_for_next_start();
  Result<std::int64_t> reader_data_version();
  // Checkpoints the write-ahead log on a thread and connection of its own,
  // so a write never waits for one (open_assets.cpp).
  struct Checkpoints;
  std::unique_ptr<Checkpoints> checkpoints_;
  std::optional<std::filesystem::path> database_path_;
  const support::Clock* clock_;
  // Written by the background run before it ends, read after joining it.
  std::optional<Result<AssetCleanupReport>> housekeeping_outcome_;
  // Joined first by the destructor, as the background run is.
  std::jthread warm_up_;
  // Last, so that it is stopped and joined before anything it uses ends.
  std::jthread housekeeping_;
};

}  // namespace quenvale::core
