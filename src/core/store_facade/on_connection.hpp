#pragma once
// Functions on a connection the caller has already locked (or a transaction
// open on it): the item reads, the schema, the maintained counts, the
// migration ledger, the operation journal, Cloud Sync's state rows and the
// Spaces. They never take a store's lock themselves.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/sqlite.hpp"
#include "core/store_facade/journal_ops.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core {

using support::Error;
using support::Result;
using support::Status;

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

// How long a connection of the store waits for another's lock before it fails.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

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
// Runs `insert`, which adds items to an emptied table, with the insert
// triggers of the maintained counts set aside, then adds once, over all the
// rows, what they would have added row by row. Each of those triggers' upserts would else write every page
// its row touches into a statement journal of its own.
Status insert_items_then_add_counts(sqlite::Connection& connection, const std::function<Status()>& insert);
// Deletes every item, with the delete triggers of the maintained counts set
// aside: their figures are taken away once, before the rows go. Row by row,
// the statement journal in the temporary folder would hold every page of
// the items and their indexes.
Status delete_items_then_subtract_counts(sqlite::Connection& connection);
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

// Appends one pending row on the given connection (or the transaction open
// on it), so the row commits or rolls back with the caller's change. A body
// edit also drops the item's earlier pending body edits (pushed rows stay).
// The row's time is the clock's.
Status record_local_op(sqlite::Connection& connection, const support::Clock& clock, std::string_view entity_type,
                       std::string_view entity_id, std::string_view op_type, const nlohmann::json& payload,
                       std::int64_t payload_version);
// The statement record_local_op appends a row with.
extern const std::string_view kJournalInsertSql;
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
// An empty reason republishes without a word: a device that never synced
// has nothing to tell it sent "again".
inline constexpr std::string_view kSyncRepublishKey = "republish_reason";
// Whether this device was ever in a vault: it holds a place in one (kept
// aside while signed out too), has sent operations, or still owes a vault
// its data for a told reason.
Result<bool> device_ever_synced(sqlite::Connection& connection);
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
// The statement find_space looks a Space up with.
extern const std::string_view kSpaceByIdSql;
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

// ---- A capture's statements --------------------------------------------------

// The statement a capture inserts its item with.
const std::string& item_insert_sql();
// Every statement a capture without attachments runs, in its order: a store
// just opened compiles them ahead of its first capture (open_assets.cpp).
std::vector<std::string_view> capture_statements();
// Reads, one row each, that seek the places where a capture made now into a
// Space's Inbox (?1 the time now, ?2 the Space) puts its rows and index keys,
// so that a store just opened has those pages read ahead of its first
// capture. Each names the index it seeks through: one that is gone fails to
// compile rather than scan its table.
std::vector<std::string_view> capture_page_probes();

}  // namespace store_facade

}  // namespace quenvale::core
