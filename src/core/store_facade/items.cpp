// Item capture and edits. Every change and its journal row are written in one
// transaction, so a failed journal insert leaves the item as it was; the
// answer is read back after the commit.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/assets/asset_files.hpp"
#include "core/queries.hpp"
#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "core/store_facade/journalled_write.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace {

using namespace store_facade;  // NOLINT(google-build-using-namespace)

constexpr std::chrono::seconds kTrashRetention{2'592'000};  // 30 days
// The prefix is a question mark and a space, so "?why" without the space is not a question by its
// text.
constexpr std::string_view kQuestionPrefix = "? ";

// The cleaned text and whether it is a question; the body may be empty, which the caller has to
// judge together with the attachments.
struct CapturedText {
  std::string body;
  bool question = false;
};

// "? " at the start of the trimmed text makes a question; every leading
// repetition of the prefix is dropped and the rest trimmed again.
CapturedText classify_capture(std::string_view body, std::optional<QueueId> queue) {
  // Trimming comes first, so a lone "? " becomes "?", no longer matches the prefix and stays plain
  // text with the body "?".
  std::string trimmed = support::text::trim(body);
  if (trimmed.size() >= kQuestionPrefix.size() && trimmed.starts_with(kQuestionPrefix)) {
    // "? ? why" loses both prefixes and gives the body "why". Trimmed text can't end in a space,
    // so some text is left after the last prefix. `rest` only views `trimmed`, which must stay
    // alive and unchanged until the result is built.
    std::string_view rest = trimmed;
    while (rest.starts_with(kQuestionPrefix)) rest.remove_prefix(kQuestionPrefix.size());
    return {support::text::trim(rest), true};
  }
  // Without the prefix, only an explicit questions queue makes a question. Any other queue, or
  // none, gives plain text, which the capture then files in the inbox.
  return {std::move(trimmed), queue == QueueId::questions};
}

// An absent value becomes an explicit JSON null, so the key stays in the payload: clearing a star
// is journalled as "starredAt": null.
nlohmann::json optional_text_value(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A new item's journal payload is its record without the Trash fields: an
// item is never created deleted.
nlohmann::json create_payload(const ConsumableItem& item) {
  nlohmann::json payload = consumable_item_to_value(item);
  payload.erase("deletedAt");
  payload.erase("purgeAfter");
  return payload;
}

// The visible queue (not deleted), optionally one Space's part of it, by sort key.
Result<std::vector<ConsumableItem>> visible_queue(sqlite::Connection& connection, QueueId queue,
                                                  const std::optional<std::string>& space_id) {
  // The parameters are numbered by their place in `params`: the queue is ?1 and the Space, when
  // given, is ?2. The order by sort key matters to reorder_items, which hands out a Space's keys
  // by position in this list.
  std::string sql = fmt::format("{} where i.queue_id = ?1 and i.status != 'deleted'", queries::kItemSelect);
  std::vector<sqlite::Value> params{std::string(to_string(queue))};
  if (space_id) {
    sql += " and i.space_id = ?2";
    params.emplace_back(*space_id);
  }
  sql += " order by i.sort_key asc";
  return query_items(connection, sql, params);
}

}  // namespace

namespace store_facade {

// Built on the first call and kept for the life of the program, so the reference, and any view
// made of it, stays valid.
const std::string& item_insert_sql() {
  static const std::string sql = records::insert_sql<ConsumableItem>("insert");
  return sql;
}

std::vector<std::string_view> capture_statements() { return {kSpaceByIdSql, item_insert_sql(), kJournalInsertSql}; }

// "indexed by" makes SQLite refuse the statement when the named index can't serve it, rather than
// pick another plan; a changed index therefore needs its probe changed too. "limit 1" ends the
// read at the first match at or after the sort key.
constexpr std::string_view kQueueStatusSortProbe =
    "select 1 from items indexed by idx_items_queue_status_sort where queue_id = 'inbox' and status = 'inbox' "
    "and sort_key >= ?1 limit 1";
// The sort key stays ?1 and the Space takes ?2, the same numbers as in the other sort probes,
// although the Space comes first in the condition.
constexpr std::string_view kSpaceQueueStatusSortProbe =
    "select 1 from items indexed by idx_items_space_queue_status_sort where space_id = ?2 and queue_id = 'inbox' "
    "and status = 'inbox' and sort_key >= ?1 limit 1";
constexpr std::string_view kVisibleQueueSortProbe =
    "select 1 from items indexed by idx_items_visible_queue_sort where queue_id = 'inbox' and status != 'deleted' "
    "and sort_key >= ?1 limit 1";
constexpr std::string_view kVisibleSpaceQueueSortProbe =
    "select 1 from items indexed by idx_items_visible_space_queue_sort where space_id = ?2 and queue_id = 'inbox' "
    "and status != 'deleted' and sort_key >= ?1 limit 1";
constexpr std::string_view kDeletedProbe =
    "select 1 from items indexed by idx_items_deleted where status = 'inbox' and deleted_at is null limit 1";
constexpr std::string_view kUpdatedProbe =
    "select 1 from items indexed by idx_items_updated where updated_at >= ?1 limit 1";
constexpr std::string_view kJournalStatusProbe =
    "select 1 from op_log indexed by idx_op_log_sync_status_created where sync_status = 'pending' "
    "and created_at >= ?1 limit 1";
constexpr std::string_view kJournalServerSeqProbe =
    "select 1 from op_log indexed by idx_op_log_server_seq where server_seq is null limit 1";

// Read-only lookups in the tables and indexes around items and the journal. The max(rowid) ones go
// to the end of the table, where a new row normally lands. Some statements take ?1, some ?2, some
// both and some neither, so values must be bound by number and not by how many a statement uses.
std::vector<std::string_view> capture_page_probes() {
  return {
      "select max(rowid) from items",
      "select max(rowid) from op_log",
      kQueueStatusSortProbe,
      kSpaceQueueStatusSortProbe,
      kVisibleQueueSortProbe,
      kVisibleSpaceQueueSortProbe,
      kDeletedProbe,
      kUpdatedProbe,
      kJournalStatusProbe,
      kJournalServerSeqProbe,
      "select 1 from item_view_counts where space_id = ?2",
      "select max(chunk) from item_chunk_versions",
      "select 1 from op_log_status_counts where sync_status = 'pending'",
      "select max(id) from items_fts_docsize",
  };
}

}  // namespace store_facade

// Text and attachments are checked before the lock is taken. Then the Space is resolved, the files
// are written, and the rows and the journal entry go in together. The item returned is the record
// built here.
Result<ConsumableItem> QuenvaleStore::capture_item_with_assets(std::string_view body, std::optional<QueueId> queue,
                                                               std::optional<std::string> space_id,
                                                               std::string_view source,
                                                               std::vector<DecodedCaptureAsset> assets) {
  CapturedText text = classify_capture(body, queue);
  // Empty text is accepted only with attachments, the first of which then supplies the body.
  if (text.body.empty() && assets.empty()) return Error("item body cannot be empty");
  // The limit counts bytes, not characters, and applies after the trimming and the removal of
  // question prefixes.
  if (text.body.size() > kMaxItemBodyBytes) return Error(std::string(kItemBodyTooLong));
  const std::string now = now_text();
  const std::string id = support::new_id("item");
  // Attachment files are stored under a data root derived from the database path, so a store
  // without a path can take text only.
  if (!assets.empty() && !database_path_) return Error(std::string(assets::kFileBackedRequired));
  if (text.body.empty()) {
    // A capture of attachments alone is titled by its first attachment.
    const DecodedCaptureAsset& first = assets.front();
    // A file gives its trimmed name, or "Attachment" when that is blank; an image is named by how
    // it was captured.
    if (first.kind == AssetKind::file) {
      text.body = support::text::trim(first.original_filename);
      if (text.body.empty()) text.body = "Attachment";
    } else {
      text.body = first.mode == CaptureMode::paste ? "Pasted image" : "Screenshot";
    }
  }

  // Held from the Space check to the end of the commit and any file cleanup, so the Space checked
  // is still the one the item is stored under.
  auto guard = lock();
  QV_TRY(auto space, require_active_space(connection_, space_id ? *space_id : std::string(kGeneralSpaceId)));

  ConsumableItem item;
  item.id = id;
  item.body = std::move(text.body);
  item.body_format = "plain";
  item.status = ItemStatus::inbox;
  item.kind = text.question ? ItemKind::question : ItemKind::plain;
  // The requested queue is not copied: it counts only through `question`, so a capture lands in
  // questions or in the inbox and nowhere else.
  item.queue_id = text.question ? QueueId::questions : QueueId::inbox;
  item.space_id = space.id;
  // Filled in by hand because the item is returned without being read back.
  item.space_name = space.name;
  // The id keeps keys distinct when two captures get the same time text.
  item.sort_key = fmt::format("{}:{}", now, id);
  item.source = std::string(source);
  item.created_at = now;
  item.updated_at = now;

  // Files go in place before the transaction and are removed again when it
  // fails; until the commit they are marked as being written.
  assets::InFlightGuard in_flight;
  // This list and the guard above are declared outside the if because both are needed after it:
  // the list for the cleanup, the guard until the function returns.
  std::vector<std::filesystem::path> written_files;
  if (!assets.empty()) {
    QV_TRY(item.assets, assets::prepare_item_assets(item.id, assets, now));
    QV_TRY(written_files,
           assets::write_capture_asset_files(assets::data_root_of(*database_path_), item.assets, assets, in_flight));
  }

  // The search index is fed because a new body is added. If any of the three steps fails, the
  // callback returns the error and the files written above are removed below.
  const Status written =
      write_journalled(connection_, *clock_, "item capture", SearchIndex::fed, [&](JournalledWrite& write) -> Status {
        QV_CHECK(write.run_values(item_insert_sql(), "insert captured item", records::row_values(item)));
        QV_CHECK(assets::upsert_item_asset(connection_, item.assets));
        return write.journal(entity_type::kItem, item.id, op_type::kItemCreate, create_payload(item));
      });
  // The failure is kept in `written` rather than returned at once, so that the cleanup runs before
  // the QV_CHECK below passes it on.
  if (!written.ok()) {
    // The files must go first, since rmdir removes only an empty folder.
    assets::remove_asset_files(written_files);
    // The item folder is this capture's own: it goes with its files.
    if (!written_files.empty()) ::rmdir(written_files.front().parent_path().c_str());
  }
  QV_CHECK(written);
  return item;
}

// The caller must name the whole visible list, of the queue or of one Space in it, in the new
// order; a partial list is refused before anything is written.
Result<std::vector<ConsumableItem>> QuenvaleStore::reorder_items(QueueId queue, std::optional<std::string> space_id,
                                                                 const std::vector<std::string>& item_ids) {
  {
    // The enclosing block releases the lock before list_items builds the answer, so that answer
    // can already hold a later change by another thread.
    auto guard = lock();
    if (space_id) {
      QV_TRY(auto space, find_space(connection_, *space_id));
      if (!space) return Error("space not found");
    }
    QV_TRY(auto visible, visible_queue(connection_, queue, space_id));
    // Equal size, no duplicates and only known ids together prove a reordering of the same items.
    // With a, b and c visible, "a, b" fails here, "a, b, b" as a duplicate and "a, b, d" as
    // unknown.
    if (item_ids.size() != visible.size()) return Error("ordered items must match the visible queue");

    // The map holds views and pointers into `visible`, which must not be changed or resized while
    // the map is in use.
    std::unordered_map<std::string_view, const ConsumableItem*> by_id;
    for (const auto& item : visible) by_id.emplace(item.id, &item);
    std::unordered_set<std::string_view> seen;
    for (const auto& id : item_ids) {
      if (!seen.insert(id).second) return Error("ordered items must not contain duplicates");
      if (!by_id.contains(id)) return Error("ordered items must match the visible queue");
    }

    const std::string now = now_text();
    // A whole queue gets fresh positional keys; one Space's items trade the
    // keys they already hold (the visible list is in key order), so they keep
    // their places among other Spaces' items.
    std::vector<std::string> keys;
    keys.reserve(item_ids.size());
    for (std::size_t i = 0; i < item_ids.size(); ++i) {
      // If a Space holds the keys k1, k4 and k7 and the new order is c, a, b, then c gets k1, a
      // gets k4 and b gets k7. In a whole queue the index is padded to six digits so that text
      // order matches number order, 000009 before 000010, for up to a million items.
      keys.push_back(space_id ? visible[i].sort_key : fmt::format("{}:{:06}:{}", now, i, item_ids[i]));
    }

    // An empty list for an empty queue is valid: it opens no transaction and goes straight to the
    // listing.
    if (!item_ids.empty()) {
      const Status written = write_journalled(
          connection_, *clock_, "item reorder", SearchIndex::untouched, [&](JournalledWrite& write) -> Status {
            // Each item is written and journalled, even one whose place did not change. The lookup
            // can't miss, as every id was checked above.
            for (std::size_t i = 0; i < item_ids.size(); ++i) {
              const ConsumableItem& item = *by_id.at(item_ids[i]);
              QV_CHECK(write.run("update items set sort_key = ?1, updated_at = ?2 where id = ?3",
                                 "update item sort key", keys[i], now, item.id));
              // The Space journalled is the item's own, not the filter, because a whole-queue
              // reorder can span several Spaces.
              QV_CHECK(write.journal(entity_type::kItem, item.id, op_type::kItemReorder,
                                     nlohmann::json{{"queueId", to_string(queue)},
                                                    {"spaceId", item.space_id},
                                                    {"sortKey", keys[i]},
                                                    {"updatedAt", now}}));
            }
            return Status();
          });
      QV_CHECK(written);
    }
  }
  return list_items(to_string(queue), std::move(space_id));
}

Result<ConsumableItem> QuenvaleStore::set_item_starred(std::string_view item_id, bool starred) {
  const std::string now = now_text();
  const std::optional<std::string> starred_at = starred ? std::optional<std::string>(now) : std::nullopt;
  auto guard = lock();
  return change_journalled<ConsumableItem>(
      connection_, *clock_, item_id, "item star update", "item not found after star update",
      [&](JournalledWrite& write, const ConsumableItem& item) -> Status {
        // Starring a starred item again keeps its first star time and adds no journal row;
        // clearing an absent star likewise writes nothing.
        if (item.starred_at.has_value() == starred) return {};
        QV_CHECK(write.run("update items set starred_at = ?1, updated_at = ?2 where id = ?3", "update item star state",
                           starred_at, now, item.id));
        return write.journal(entity_type::kItem, item.id, op_type::kItemUpdateStar,
                             nlohmann::json{{"starredAt", optional_text_value(starred_at)}, {"updatedAt", now}});
      });
}

// Unlike a capture, an edit does not look for the question prefix: a leading "? " stays in the
// body, and the item's kind and queue are left as they are.
Result<ConsumableItem> QuenvaleStore::update_item_body(std::string_view item_id, std::string_view body) {
  const std::string trimmed = support::text::trim(body);
  if (trimmed.empty()) return Error("item body cannot be empty");
  if (trimmed.size() > kMaxItemBodyBytes) return Error(std::string(kItemBodyTooLong));
  const std::string now = now_text();
  auto guard = lock();
  return change_journalled<ConsumableItem>(
      connection_, *clock_, item_id, "item body update", "item not found after update",
      [&](JournalledWrite& write, const ConsumableItem& item) -> Status {
        // The body is searchable text, so this edit feeds the search index, while the star, Space
        // and Trash changes leave that argument out.
        QV_CHECK(write.run("update items set body = ?1, updated_at = ?2 where id = ?3", "update item body", trimmed,
                           now, item.id));
        return write.journal(entity_type::kItem, item.id, op_type::kItemUpdateBody,
                             nlohmann::json{{"body", trimmed}, {"updatedAt", now}});
      },
      SearchIndex::fed);
}

Result<ConsumableItem> QuenvaleStore::update_item_space(std::string_view item_id, std::string_view space_id) {
  const std::string now = now_text();
  auto guard = lock();
  return change_journalled<ConsumableItem>(
      connection_, *clock_, item_id, "item space update", "item not found after space update",
      [&](JournalledWrite& write, const ConsumableItem& item) -> Status {
        // Checked before the update, so a refused Space returns the error with nothing written by
        // this callback.
        QV_TRY(auto space, require_active_space(connection_, space_id));
        // The sort key is left alone, so the item keeps its place in the whole queue and falls
        // into the new Space's list by that same key.
        QV_CHECK(write.run("update items set space_id = ?1, updated_at = ?2 where id = ?3", "update item space",
                           space.id, now, item.id));
        // `item` is the record handed to the callback and the update does not alter it, so it
        // still names the Space being left.
        return write.journal(
            entity_type::kItem, item.id, op_type::kItemUpdateSpace,
            nlohmann::json{{"fromSpaceId", item.space_id}, {"toSpaceId", space.id}, {"updatedAt", now}});
      });
}

Result<ConsumableItem> QuenvaleStore::delete_item(std::string_view item_id) {
  // The clock is read once as a time value, because the purge time is computed from it: an item
  // deleted on 1 March may be purged from 31 March, at the same time of day.
  const auto deleted = clock_->now();
  const std::string deleted_at = support::format_rfc3339_utc(deleted);
  const std::string purge_after = support::format_rfc3339_utc(deleted + kTrashRetention);
  auto guard = lock();
  return change_journalled<ConsumableItem>(
      connection_, *clock_, item_id, "item delete", "item not found after delete",
      [&](JournalledWrite& write, const ConsumableItem& item) -> Status {
        // The row stays and only drops out of the visible queue, which filters on this status.
        // Queue, Space and sort key are untouched, so a restore finds the item's old place.
        QV_CHECK(
            write.run("update items set status = 'deleted', deleted_at = ?1, purge_after = ?2, updated_at = ?3 "
                      "where id = ?4",
                      "soft delete item", deleted_at, purge_after, deleted_at, item.id));
        return write.journal(entity_type::kItem, item.id, op_type::kItemDelete,
                             nlohmann::json{{"deletedAt", deleted_at},
                                            {"purgeAfter", purge_after},
                                            {"queueId", to_string(item.queue_id)},
                                            {"spaceId", item.space_id}});
      });
}

Result<ConsumableItem> QuenvaleStore::restore_item(std::string_view item_id) {
  const std::string now = now_text();
  auto guard = lock();
  return change_journalled<ConsumableItem>(
      connection_, *clock_, item_id, "item restore", "item not found after restore",
      [&](JournalledWrite& write, const ConsumableItem& item) -> Status {
        // The status becomes inbox whatever it was before the deletion, but the queue is not
        // changed: a restored question returns to the questions queue. Both Trash times are
        // cleared with it, so no purge time stays on a live item.
        QV_CHECK(
            write.run("update items set status = 'inbox', deleted_at = null, purge_after = null, updated_at = ?1 "
                      "where id = ?2",
                      "restore item", now, item.id));
        return write.journal(entity_type::kItem, item.id, op_type::kItemRestore, nlohmann::json{{"restoredAt", now}});
      });
}

}  // namespace quenvale::core
