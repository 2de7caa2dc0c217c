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
// Free functions below take a connection the caller has already locked (or a
// transaction open on it); they never take a store's lock themselves.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

#include "core/assets/cleanup.hpp"
#include "core/assets/decoded_capture_asset.hpp"
#include "core/insights.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sync_state.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core {

using support::Error;
using support::Result;
using support::Status;

// Cloud Sync's view of a journal row and of an acknowledgement; defined in
// core/sync_event.hpp so this header stays free of the full JSON header.
struct SyncEvent;
struct SyncPushAck;
struct SyncSkippedRecord;

// Why this device will not apply a pulled operation: in words for the person,
// and the technical text for the log.
struct SyncRefusal {
  std::string reason;
  std::string detail;
};
// By client op id.
using SyncRefusals = std::map<std::string, SyncRefusal, std::less<>>;
// An attachment Cloud Sync leaves out of its note: its file is gone or
// changed on this device, or the service lacks it or answers other bytes.
struct SyncLeftOutAttachment {
  ItemAsset asset;
  SyncRefusal why;
};
namespace queries {
struct SearchBounds;  // core/queries.hpp
}

class QuenvaleStore;
using StoreHandle = std::shared_ptr<QuenvaleStore>;

using assets::cleanup::AssetCleanupReport;

// What an export reads back from its own SQLite copy.
struct BackupSnapshotLists {
  std::vector<SpaceType> space_types;
  std::vector<Space> spaces;
  std::vector<ConsumableItem> items;
};

// The longest item body a capture or an edit takes. Every entry of a backup
// archive must hold what the store can hold, and the data file renders
// every body; the limit also keeps one capture's cost small.
inline constexpr std::size_t kMaxItemBodyBytes = 1'048'576;
inline constexpr std::string_view kItemBodyTooLong = "item body exceeds the 1 MiB limit (1048576 bytes)";

// How a failure caused by a damaged page of the database file ends, and what
// the program's window says when its background check finds one.
inline constexpr std::string_view kDatabaseDamaged =
    "the database file is damaged; restore a backup (Settings, Backups)";
inline constexpr std::string_view kDatabaseDamagedNotice =
    "Quenvale's database file is damaged: some items or changes may be missing or fail to load. Restore a backup "
    "(Settings, Backups); the log holds the details.";

class QuenvaleStore {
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

  const std::optional<std::filesystem::path>& database_path() const { return database_path_; }
  // The clock the store stamps its changes with; whatever works beside the
  // store (a backup's times) reads this one too.
  const support::Clock& clock() const { return *clock_; }

  // ---- Items: capture and edits -------------------------------------------

  Result<ConsumableItem> capture_item_with_assets(std::string_view body, std::optional<QueueId> queue,
                                                  std::optional<std::string> space_id, std::string_view source,
                                                  std::vector<DecodedCaptureAsset> assets);
  Result<std::vector<ConsumableItem>> reorder_items(QueueId queue, std::optional<std::string> space_id,
                                                    const std::vector<std::string>& item_ids);
  Result<ConsumableItem> set_item_starred(std::string_view item_id, bool starred);
  Result<ConsumableItem> update_item_body(std::string_view item_id, std::string_view body);
  Result<ConsumableItem> update_item_space(std::string_view item_id, std::string_view space_id);
  Result<ConsumableItem> delete_item(std::string_view item_id);
  Result<ConsumableItem> restore_item(std::string_view item_id);
  Result<ConsumableItem> attach_assets_to_item(std::string_view item_id, std::vector<DecodedCaptureAsset> assets);
  Result<ConsumableItem> detach_asset_from_item(std::string_view item_id, std::string_view asset_id);

  // ---- Attachment files ---------------------------------------------------

  // The data root joined with a relative path under "assets/items/"; takes no lock.
  Result<std::filesystem::path> resolve_asset_path(std::string_view relative_path) const;
  // As resolve_asset_path, only for a path that an item_assets row names.
  Result<std::filesystem::path> resolve_registered_asset_path(std::string_view relative_path);
  // The attachment whose file lies at the path, if any.
  Result<std::optional<ItemAsset>> find_item_asset_at(std::string_view relative_path);
  // False for a missing file or one whose size or SHA-256 differs.
  Result<bool> item_asset_file_valid(const ItemAsset& asset);
  Result<std::vector<std::uint8_t>> read_item_asset_bytes(const ItemAsset& asset);
  // A file fetched by Cloud Sync: checked against the record, then installed.
  Status write_item_asset_bytes(const ItemAsset& asset, std::span<const std::uint8_t> bytes);

  // ---- Thumbnails and housekeeping ------------------------------------------

  // The cached thumbnail's path, made first when missing or unusable.
  Result<std::filesystem::path> resolve_item_asset_thumbnail_path(std::string_view asset_id);
  // Removes asset files that no row and no pending operation names: a walk
  // without the lock finds the candidates, each is then checked again and
  // removed under it.
  Result<AssetCleanupReport> cleanup_orphaned_item_asset_files();
  // Removes unreferenced thumbnails, then the oldest ones once the cache
  // holds more than max_bytes, down to min(max_bytes, target_bytes).
  Result<AssetCleanupReport> cleanup_item_asset_thumbnail_cache_with_limits(std::uint64_t max_bytes,
                                                                            std::uint64_t target_bytes,
                                                                            const std::stop_token& stop = {});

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
  };
  // Checks the database's pages, then runs the search index's whole check
  // (rebuilding an index that FTS5 or the counts find damaged) and both
  // clean-ups once on a thread of the store's own, each read on a connection
  // of the run's own so that no list waits for it;
  // the store's end stops the run where it is and waits for it. A walk of every attachment
  // folder costs seconds on a large store, so only the program's own
  // long-lived store starts it, once its windows are up, not every opening
  // (a test's or another process's). A second call does nothing.
  void start_background_housekeeping(HousekeepingHooks hooks = {});
  // Waits for the background run to end and answers its orphan clean-up.
  Result<AssetCleanupReport> wait_for_background_housekeeping();
  // Counts the search index's pages and rows against the items, runs FTS5's
  // own integrity-check, and rebuilds the index when either finds it damaged;
  // the opening checks only each segment's ends and that it is not empty.
  // The integrity-check holds the write lock while it reads, so it gives way
  // to every call of this store and starts again after a pause (up to a few
  // times, ending early once `stop` is requested).
  Status check_search_index_whole(const std::stop_token& stop = {}, const std::function<void()>& during_counts = {});
  // What SQLite's quick_check finds wrong with the database file's pages
  // (empty when nothing), read on a connection of its own.
  Result<std::vector<std::string>> find_database_damage();

  // ---- Whole copies: sync snapshot and backups --------------------------------

  Result<SyncSnapshot> build_sync_snapshot();
  // Online copy of the live database into `target` (replaced when it exists).
  Status snapshot_database_to(const std::filesystem::path& target);
  // Copies the database to `target` and reads the archive's lists from the copy.
  Result<BackupSnapshotLists> export_backup_snapshot_to(const std::filesystem::path& target);
  // The same copy with only its Space Types and Spaces read; the items are
  // visited from the copy with `for_each_backup_item`, one at a time.
  Result<BackupSnapshotLists> export_backup_snapshot_head_to(const std::filesystem::path& target);
  static Status for_each_backup_item(const std::filesystem::path& snapshot,
                                     const std::function<Status(const ConsumableItem&)>& visit);
  // Replaces all user data in one transaction and disconnects Cloud Sync;
  // the transaction also records the id of the import's folder switch.
  Status replace_with_backup_data(const BackupArchiveData& data, std::string_view switch_id = {});
  // The same with the items fed one at a time by `items` (`head.items` is
  // not read): a failure of the feed rolls the whole transaction back.
  using BackupItemSource = std::function<Status(const BackupItemVisitor&)>;
  Status replace_with_backup_data(const BackupArchiveData& head, const BackupItemSource& items,
                                  std::string_view switch_id = {});
  Status restore_database_from_snapshot(const std::filesystem::path& snapshot);

  // ---- Items: queries and search ------------------------------------------

  // view: "inbox", "questions", "starred" or "trash".
  Result<std::vector<ConsumableItem>> list_items(std::string_view view, std::optional<std::string> space_id);
  // At most `limit` items of the view after the row named by `after` (a
  // cursor of an earlier page); a Space filter wins over a Space Type filter.
  Result<ItemPage> list_items_page(std::string_view view, std::optional<std::string> space_id,
                                   std::optional<std::string> space_type_id, std::uint64_t limit,
                                   std::optional<std::string> after);
  Result<ViewCounts> count_items(const std::optional<std::string>& space_id,
                                 const std::optional<std::string>& space_type_id);
  // The Insights aggregate of every Space at `now_ms` (Unix milliseconds).
  // With a reading connection it is kept between asks and read again only
  // once the file has changed or the range starts on another day.
  Result<InsightsSummary> insights_summary(std::int64_t now_ms);
  // Reads the Insights aggregate again on a background thread whenever the
  // store's writes have settled for a second, so the view opens on a kept one.
  void keep_insights_current();
  Result<std::optional<ConsumableItem>> get_next_item(QueueId queue, std::optional<std::string> after_item_id,
                                                      std::optional<std::string> space_id);
  // limit 0 means the default.
  Result<std::vector<ConsumableItem>> search_items(std::string_view query, std::optional<std::string> space_id,
                                                   std::optional<std::string> space_type_id, std::uint64_t limit);
  // The same search with whether it stopped before it had seen every match.
  Result<SearchPage> search_items_page(std::string_view query, std::optional<std::string> space_id,
                                       std::optional<std::string> space_type_id, std::uint64_t limit);
  // The same within other bounds than the defaults.
  Result<SearchPage> search_items_page(std::string_view query, std::optional<std::string> space_id,
                                       std::optional<std::string> space_type_id, std::uint64_t limit,
                                       const queries::SearchBounds& bounds);

  // ---- Spaces and Space Types ---------------------------------------------

  Result<std::vector<Space>> list_spaces(bool include_archived);
  Result<Space> create_space_with_type(std::string_view name, std::string_view space_type_id);
  Result<Space> rename_space(std::string_view space_id, std::string_view name);
  Result<Space> update_space_type(std::string_view space_id, std::string_view space_type_id);
  Result<Space> archive_space(std::string_view space_id);
  Result<Space> restore_space(std::string_view space_id);
  Result<std::vector<SpaceType>> list_space_types(bool include_archived);
  Result<SpaceType> create_space_type(std::string_view name);
  Result<SpaceType> rename_space_type(std::string_view space_type_id, std::string_view name);
  Result<SpaceType> archive_space_type(std::string_view space_type_id, std::string_view replacement_space_type_id);
  Result<SpaceType> restore_space_type(std::string_view space_type_id);

  // ---- Capture preferences ------------------------------------------------

  Result<CapturePreferences> get_capture_preferences();
  Result<CapturePreferences> set_capture_preferences(const CapturePreferences& preferences);

  // ---- Cloud Sync's state rows --------------------------------------------

  Result<core::SyncState> sync_state();
  // The stored state with the pending count; the two reads lock separately.
  Result<core::SyncStatus> sync_status();
  // Writes nothing: the stored status shown as a run in flight.
  Result<core::SyncStatus> record_sync_started();
  // Each writer below holds the lock and writes its rows in one IMMEDIATE
  // transaction (a failure or a kill leaves none of them), then answers the
  // new status.
  Result<core::SyncStatus> enable_sync(std::string_view vault_id, std::string_view device_id);
  // Ends the session with an error shown in its place; a sign-in mends it.
  Result<core::SyncStatus> set_sync_error(std::string_view message);
  Result<core::SyncStatus> set_sync_paused(bool paused);
  // The public half of a session. Signing in as another user than the stored
  // one also forgets the old user's vault, device, cursor and last sync time.
  Result<core::SyncStatus> save_sync_session(const core::SyncSession& session);
  // Every session key except "region". The vault, device and cursor are set
  // aside for the same account, which save_sync_session takes them back for,
  // so signing in again continues where this device left off.
  Result<core::SyncStatus> clear_sync_session();
  Result<core::SyncStatus> record_sync_failure(SyncUiState state, std::string_view message,
                                               SyncErrorKind kind = SyncErrorKind::other);
  Result<core::SyncStatus> record_sync_success(std::int64_t last_pulled_server_seq);
  // What the name rule renamed while applying remote changes since the last
  // time this was called, as one text for the run's answer, and forgets it.
  Result<std::optional<std::string>> take_sync_rename_notice();

  // ---- Cloud Sync's journal lines -----------------------------------------

  // Pending journal rows, oldest first (created_at, then insertion order).
  Result<std::vector<SyncEvent>> list_pending_sync_events();
  // How many rows list_pending_sync_events would answer, without reading them.
  Result<std::int64_t> count_pending_sync_events();
  // At most `limit` of them, after skipping the oldest `skip`.
  Result<std::vector<SyncEvent>> list_pending_sync_events(std::size_t limit, std::size_t skip);
  // The records that have a pending journal row (with `creates_only`, a
  // pending create), as "entity_type/entity_id".
  Result<std::set<std::string>> pending_sync_entities(bool creates_only = false);
  Status mark_sync_events_pushed(const std::vector<SyncPushAck>& acks);

  // Whether this device's snapshot step has yet to succeed once; a device
  // stays new for the sync runner until it has.
  Result<bool> bootstrap_snapshot_pending();
  Status set_bootstrap_snapshot_pending(bool pending);

  // Why this device must send its whole data to the vault (a backup import,
  // a vault that lost its history), while it still has to.
  Result<std::optional<std::string>> sync_republish_reason();
  // This device (re)registers in a vault: in one transaction, forgets the
  // journal rows an earlier vault acknowledged (so its own operations are
  // applied again, never skipped as echoes, and their old sequences never
  // win a local-change check) and the pull cursor, marks the snapshot step
  // due and, with a reason, the republish.
  Status start_sync_over(std::optional<std::string_view> republish_reason);
  // Journals a create for each record, pending, and clears the republish
  // reason, in one transaction.
  Status republish_sync_records(const std::vector<SpaceType>& space_types, const std::vector<Space>& spaces,
                                const std::vector<ConsumableItem>& items);

  // ---- Remote changes ------------------------------------------------------

  // Applies one pulled page in one transaction together with the new pull
  // cursor, which it returns; a failure leaves store and cursor as they were.
  // An operation in `refused` (by client op id), one that would change a
  // system record, and one whose apply fails as a refusal are skipped: each
  // gets a history row and its reason becomes the refusal notice, and the
  // cursor moves past it.
  Result<std::int64_t> apply_sync_events(const std::vector<SyncEvent>& events, const SyncRefusals& refused = {});
  // The reason of the first refused operation not yet told, with how many
  // more there were, taken once.
  Result<std::optional<std::string>> take_sync_refusal_notice();
  // Notes attachments left out of their notes to be told once; with
  // `history`, each also gets a history row as a refused change does (one
  // that came from the service; a file lost here is journalled as detached
  // instead).
  Status note_sync_left_out_attachments(const std::vector<SyncLeftOutAttachment>& left_out, bool history);
  // What note_sync_left_out_attachments noted, as one text, taken once.
  Result<std::optional<std::string>> take_sync_attachment_notice();
  // A history row for each snapshot record skipped as unreadable, told as a
  // refused change is.
  Status record_skipped_sync_records(const std::vector<SyncSkippedRecord>& skipped);
  // Merges a vault snapshot in one transaction; nothing local is removed but
  // the attachment rows of the items the snapshot carries. Each value it
  // changes of a record this device held goes to the conflict history, as
  // for a remote operation, with "snapshot" as what replaced it. While this
  // device sends its data again (a changed vault, a restored backup), the
  // attachments it holds that a snapshot's item or a pulled create of a held
  // item lacks stay and are journalled as attached, since the vault may have
  // lost them: they reach the other devices instead of going.
  Status apply_sync_snapshot(const SyncSnapshot& snapshot);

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

  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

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

  mutable std::mutex mutex_;
  sqlite::Connection connection_;
  mutable std::mutex read_mutex_;
  std::optional<sqlite::Connection> reader_;
  std::mutex search_read_mutex_;
  std::optional<sqlite::Connection> search_reader_;
  // The kept Insights aggregate (insights.cpp); only with a reader, whose
  // data version tells whether the file changed since.
  struct InsightsCache;
  struct InsightsCacheEnd {
    void operator()(InsightsCache* cache) const;
  };
  std::unique_ptr<InsightsCache, InsightsCacheEnd> insights_;
  void open_insights_cache();
  void insights_changed();
  Result<std::int64_t> reader_data_version();
  // Checkpoints the write-ahead log on a thread and connection of its own,
  // so a write never waits for one (open_assets.cpp).
  struct Checkpoints;
  std::unique_ptr<Checkpoints> checkpoints_;
  std::optional<std::filesystem::path> database_path_;
  const support::Clock* clock_;
  // Written by the background run before it ends, read after joining it.
  std::optional<Result<AssetCleanupReport>> housekeeping_outcome_;
  // Last, so that it is stopped and joined before anything it uses ends.
  std::jthread housekeeping_;
};

// ---- Item reads on a held connection --------------------------------------

// The item with its Space name and attachments, or nothing.
Result<std::optional<ConsumableItem>> get_item_by_id(sqlite::Connection& connection, std::string_view item_id);
// The item, or the error `missing` when there is none.
Result<ConsumableItem> get_existing_item(sqlite::Connection& connection, std::string_view item_id,
                                         std::string_view missing = "item not found");
Result<std::vector<ConsumableItem>> query_items(sqlite::Connection& connection, std::string_view sql,
                                                const std::vector<sqlite::Value>& params);
Result<std::vector<ConsumableItem>> query_items_without_params(sqlite::Connection& connection, std::string_view sql);
Status load_assets_for_items(sqlite::Connection& connection, std::vector<ConsumableItem>& items);
Result<ConsumableItem> item_from_row(const sqlite::Statement& row);
Result<ItemAsset> item_asset_from_row(const sqlite::Statement& row);

namespace store_facade {

// ---- Schema ---------------------------------------------------------------

// Creates or repairs the whole schema; the caller holds the lock and an open
// transaction (it opens none of its own). Rows it adds carry the clock's time.
Status apply_baseline_schema_locked(sqlite::Connection& connection, const support::Clock& clock);
// True when apply_baseline_schema_locked would change anything; only reads,
// with reads that indexes or small tables answer.
Result<bool> baseline_schema_needs_changes(sqlite::Connection& connection);
Status add_column_if_missing(sqlite::Connection& connection, std::string_view table, std::string_view column,
                             std::string_view alter_statement);
Status seed_system_space_types(sqlite::Connection& connection, const support::Clock& clock);
// The General Space as it is first made at `now` (its normalized name is "general").
Space general_space(const std::string& now);
// Creates the search index and its triggers when missing and fills it when
// it is new, lost a trigger or lacks its flag. Failures degrade to a warning
// and the LIKE fallback, except its state steps.
Status ensure_search_index(sqlite::Connection& connection);

// Runs `refill`, which replaces the items wholesale, with the search index's
// triggers set aside, then rebuilds the index once from the items and puts
// the triggers back. Inside the caller's transaction: a failure undoes all.
Status refill_items_then_rebuild_search_index(sqlite::Connection& connection, const std::function<Status()>& refill);

// After a write that touched the search index failed: checks the index and,
// when it is damaged, rebuilds it in a transaction of its own (logged).
// True when it rebuilt, so the caller's write may be tried once more.
Result<bool> repair_search_index_after_failed_write(sqlite::Connection& connection, const Error& failure);

// Why the search index in use lacks pages or rows (every page of its
// segments is counted, and its rows compared with a count of the items), or
// nothing; reads only, in the caller's snapshot.
Result<std::optional<std::string>> search_index_incomplete(sqlite::Connection& connection);
// The same check, and a rebuild in a transaction of its own when it fails;
// the caller holds the lock.
Status rebuild_search_index_when_incomplete(sqlite::Connection& connection);
// What FTS5's own integrity-check finds wrong with the index in use (every
// page, every term's entry, the rows against the items), or nothing. It runs
// as a write statement in a transaction that is rolled back, so it needs a
// connection that may write and holds the write lock while it reads.
Result<std::optional<std::string>> search_index_integrity_failure(sqlite::Connection& connection);
// Rebuilds the index from the items in a transaction of its own and logs
// why; the caller holds the lock.
Status rebuild_search_index_for(sqlite::Connection& connection, std::string_view reason);

inline constexpr std::string_view kSearchIndexFlagKey = "items_fts_trigram_v1";
inline constexpr std::string_view kSearchIndexFlagReady = "ready";

// ---- Maintained counts -----------------------------------------------------

// Creates the count tables and the triggers that keep them, and fills them
// from the rows; the caller holds the lock and the migration transaction.
Status apply_view_counts_locked(sqlite::Connection& connection, const support::Clock& clock);
// True when a count table or one of its triggers is missing.
Result<bool> view_counts_need_changes(sqlite::Connection& connection);
// The four views' counts over every item, one Space's or, without a Space, one
// Space Type's active Spaces'; the filter is not checked here.
Result<ViewCounts> read_view_counts(sqlite::Connection& connection, const std::optional<std::string>& space_id,
                                    const std::optional<std::string>& space_type_id);
// How many journal rows hold this sync status.
Result<std::int64_t> count_journal_rows_with_status(sqlite::Connection& connection, std::string_view sync_status);

// ---- Migration ledger and rollback snapshot --------------------------------

// Ledger rows carry the clock's time.
Status ensure_migration_ledger(sqlite::Connection& connection, const support::Clock& clock,
                               std::int64_t current_version);
Result<bool> migration_ledger_needs_changes(sqlite::Connection& connection);
Status record_local_schema_migration(sqlite::Connection& connection, const support::Clock& clock, std::int64_t version,
                                     std::string_view name, std::string_view checksum);
// Writes and checks "{file}.rollback-v{from}-to-v{supported}-{stamp}-{pid}.sqlite" beside the database.
Result<std::filesystem::path> snapshot_before_schema_upgrade(sqlite::Connection& connection,
                                                             const std::filesystem::path& database_path,
                                                             std::int64_t from_version, support::SystemTime now);

// ---- Operation journal ------------------------------------------------------

namespace entity_type {
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kSpace = "space";
inline constexpr std::string_view kSpaceType = "space_type";
}  // namespace entity_type

namespace op_type {
inline constexpr std::string_view kItemCreate = "item.create";
inline constexpr std::string_view kItemAttachAssets = "item.attach_assets";
inline constexpr std::string_view kItemDetachAsset = "item.detach_asset";
inline constexpr std::string_view kItemUpdateStar = "item.update_star";
inline constexpr std::string_view kItemReorder = "item.reorder";
inline constexpr std::string_view kItemDelete = "item.delete";
inline constexpr std::string_view kItemRestore = "item.restore";
inline constexpr std::string_view kItemUpdateBody = "item.update_body";
inline constexpr std::string_view kItemUpdateSpace = "item.update_space";
inline constexpr std::string_view kSpaceCreate = "space.create";
inline constexpr std::string_view kSpaceRename = "space.rename";
inline constexpr std::string_view kSpaceUpdateType = "space.update_type";
inline constexpr std::string_view kSpaceArchive = "space.archive";
inline constexpr std::string_view kSpaceRestore = "space.restore";
inline constexpr std::string_view kSpaceTypeCreate = "space_type.create";
inline constexpr std::string_view kSpaceTypeRename = "space_type.rename";
inline constexpr std::string_view kSpaceTypeArchive = "space_type.archive";
inline constexpr std::string_view kSpaceTypeRestore = "space_type.restore";
}  // namespace op_type

// Every operation type, in the journal's table order.
std::span<const std::string_view> all_op_types();

// "item.reorder" payloads have layout 2; every other type 6.
inline constexpr std::int64_t kReorderPayloadVersion = 2;
inline constexpr std::int64_t kPayloadVersion = 6;
std::int64_t payload_version_for(std::string_view op_type);

// Appends one pending row on the given connection (or the transaction open
// on it), so the row commits or rolls back with the caller's change. A body
// edit also drops the item's earlier pending body edits (pushed rows stay).
// The row's time is the clock's.
Status record_local_op(sqlite::Connection& connection, const support::Clock& clock, std::string_view entity_type,
                       std::string_view entity_id, std::string_view op_type, const nlohmann::json& payload,
                       std::int64_t payload_version);
// Relative asset paths named by pending "item.create" / "item.attach_assets" rows.
Result<std::set<std::string>> pending_sync_asset_paths(sqlite::Connection& connection);
// The same, of one item's rows only.
Result<std::set<std::string>> pending_sync_asset_paths_of_item(sqlite::Connection& connection,
                                                               std::string_view item_id);
// Whether a pending row names the path; for a path in an item's own folder
// only that item's rows are read.
Result<bool> asset_pending_sync(sqlite::Connection& connection, std::string_view relative_path);

// ---- Sync state -------------------------------------------------------------

Status set_sync_state_value(sqlite::Connection& connection, std::string_view key, std::string_view value);
Result<std::optional<std::string>> stored_sync_value(sqlite::Connection& connection, std::string_view key);
// The sync_state key that holds why this device must republish its data.
inline constexpr std::string_view kSyncRepublishKey = "republish_reason";
// The sync_state keys that hold what the name rule renamed while applying
// remote changes, until a run's answer tells it: the first sentence, and how
// many more renames there were.
inline constexpr std::string_view kSyncRenameNoticeKey = "rename_notice";
inline constexpr std::string_view kSyncRenameNoticeMoreKey = "rename_notice_more";
// Where the reason of the latest refused pulled operation waits to be told.
inline constexpr std::string_view kSyncRefusalNoticeKey = "refusal_notice";
inline constexpr std::string_view kSyncRefusalNoticeMoreKey = "refusal_notice_more";
// Keeps `sentence` under `key` unless one waits there already, and counts
// the `count` - 1 others (or `count`, behind a kept one) under `more_key`.
Status note_sync_notice(sqlite::Connection& connection, std::string_view key, std::string_view more_key,
                        const std::string& sentence, std::size_t count = 1);
// Takes what note_sync_notice kept, with "; {n} more {noun}s {verb}" for
// the others.
Result<std::optional<std::string>> take_sync_notice(sqlite::Connection& connection, std::string_view key,
                                                    std::string_view more_key, std::string_view noun,
                                                    std::string_view verb);
// Where the first attachment left out of its note waits to be told, and how
// many more there were.
inline constexpr std::string_view kSyncAttachmentNoticeKey = "attachment_notice";
inline constexpr std::string_view kSyncAttachmentNoticeMoreKey = "attachment_notice_more";
// The row-conversion failure a row mapper returns for a stored text that has
// no meaning; carries only the outermost text of `error`.
Error invalid_data_error(const Error& error);

// ---- Spaces and Space Types on a held connection ------------------------------

struct ValidatedName {
  std::string name;             // trimmed
  std::string normalized_name;  // trimmed and lower-cased
};

Result<ValidatedName> validate_space_name(std::string_view name);
Result<ValidatedName> validate_space_type_name(std::string_view name);
Result<std::optional<Space>> find_space(sqlite::Connection& connection, std::string_view id);
Result<std::optional<SpaceType>> find_space_type(sqlite::Connection& connection, std::string_view id);
Result<Space> require_active_space(sqlite::Connection& connection, std::string_view id);
Result<SpaceType> require_active_space_type(sqlite::Connection& connection, std::string_view id);
Result<std::int64_t> next_space_type_sort_order(sqlite::Connection& connection);
Result<std::string> space_type_id_or_other(sqlite::Connection& connection, std::string_view id);
Status upsert_space_type(sqlite::Connection& connection, const SpaceType& type);
Result<Space> space_from_row(const sqlite::Statement& row);
Result<SpaceType> space_type_from_row(const sqlite::Statement& row);
Result<std::vector<Space>> query_spaces(sqlite::Connection& connection, bool include_archived);
Result<std::vector<SpaceType>> query_space_types(sqlite::Connection& connection, bool include_archived);

}  // namespace store_facade

}  // namespace quenvale::core
