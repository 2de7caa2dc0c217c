/*
 * Compares three records of the same data: the item rows, the attachment rows with their files on
 * disk, and the state obtained by replaying the item rows of op_log. Each query goes through one
 * helper that turns an SQL failure into a problem line, so one failed query does not stop the
 * later checks. Items must be loaded before attachments, because each attachment id is hung on its
 * item. The last step compares items with the replayed journal in both directions.
 */
#include "store_check.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/json.hpp"

namespace quenvale::test_support {

namespace {

namespace json = support::json;

std::string column_text(sqlite3_stmt* stmt, int i) {
  // The text is fetched before its byte count, so that the count is for the UTF-8 form. SQL NULL
  // becomes an empty string.
  const auto* text = sqlite3_column_text(stmt, i);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

// Runs `sql` and hands each row to `row`; a failure becomes a problem.
void each_row(sqlite3* db, const char* sql, StoreSnapshot& out, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    out.problems.push_back(std::string("prepare ") + sql + ": " + sqlite3_errmsg(db));
    return;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  // Rows delivered before a failure have already reached the callback, so the snapshot may be
  // partly filled. The message is read before finalizing, while it still belongs to this query.
  if (rc != SQLITE_DONE) out.problems.push_back(std::string("query ") + sql + ": " + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
}

// What the journal says about one item after replay. An empty optional means there is no value to
// compare, and that comparison is skipped.
struct Journal {
  bool created = false;
  std::optional<std::string> body;
  std::optional<std::string> space_id;
  std::optional<bool> deleted;
  std::set<std::string> assets;
};

void add_assets(const json::Value& payload, std::set<std::string>& assets) {
  const auto list = payload.find("assets");
  if (list == payload.end() || !list->is_array()) return;
  for (const auto& asset : *list) {
    if (asset.is_object() && asset.contains("id") && asset["id"].is_string())
      assets.insert(asset["id"].get<std::string>());
  }
}

}  // namespace

StoreSnapshot check_store(const std::filesystem::path& database) {
  StoreSnapshot out;
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) {
    out.problems.push_back("database file is missing: " + database.string());
    return out;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.problems.push_back(std::string("open: ") + sqlite3_errmsg(db));
    // SQLite usually returns a handle even when opening fails; it holds the error text and still
    // has to be closed.
    sqlite3_close_v2(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);

  std::vector<std::string> integrity;
  each_row(db, "pragma integrity_check", out, [&](sqlite3_stmt* s) { integrity.push_back(column_text(s, 0)); });
  // A sound database yields exactly one row, "ok". If the query itself fails without rows, the
  // loop adds nothing, but the helper has already recorded the failure.
  if (integrity != std::vector<std::string>{"ok"}) {
    for (const auto& line : integrity) out.problems.push_back("integrity_check: " + line);
  }

  each_row(db, "select id, body, space_id, status from items", out, [&](sqlite3_stmt* s) {
    out.items[column_text(s, 0)] = StoredItem{column_text(s, 1), column_text(s, 2), column_text(s, 3), {}};
  });

  const std::filesystem::path root =
      database.parent_path().empty() ? std::filesystem::path(".") : database.parent_path();
  // The id order fills asset_ids in the order that the later comparison with a sorted set relies
  // on.
  each_row(db, "select id, item_id, relative_path, size_bytes from item_assets order by id", out, [&](sqlite3_stmt* s) {
    const std::string id = column_text(s, 0);
    const std::string item_id = column_text(s, 1);
    const std::filesystem::path file = root / column_text(s, 2);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      out.problems.push_back("attachment " + id + " has no file " + file.string());
    } else if (st.st_size != sqlite3_column_int64(s, 3)) {
      out.problems.push_back("attachment " + id + " file has " + std::to_string(st.st_size) + " bytes, recorded " +
                             std::to_string(sqlite3_column_int64(s, 3)));
    }
    auto item = out.items.find(item_id);
    if (item == out.items.end()) {
      out.problems.push_back("attachment " + id + " belongs to no item");
    } else {
      item->second.asset_ids.push_back(id);
    }
  });

  std::map<std::string, Journal> journal;
  // Replay depends on row order, since later rows overwrite earlier ones: create, delete, restore
  // ends with deleted = false.
  each_row(db, "select entity_id, op_type, payload from op_log where entity_type = 'item' order by rowid", out,
           [&](sqlite3_stmt* s) {
             // Counted before parsing, so rows with an unusable payload are included.
             ++out.journal_rows;
             const std::string id = column_text(s, 0);
             const std::string type = column_text(s, 1);
             auto payload = json::parse(column_text(s, 2));
             if (!payload.ok() || !payload->is_object()) {
               out.problems.push_back("journal row " + type + " of " + id + " has no object payload");
               return;
             }
             const json::Value& p = *payload;
             // Creates the entry on first sight, whatever the operation; created stays false until
             // an item.create row arrives.
             Journal& j = journal[id];
             auto text = [&](const char* key) -> std::optional<std::string> {
               if (!p.contains(key) || !p[key].is_string()) return std::nullopt;
               return p[key].get<std::string>();
             };
             if (type == "item.create") {
               j.created = true;
               j.body = text("body");
               j.space_id = text("spaceId");
               j.deleted = false;
               add_assets(p, j.assets);
             } else if (type == "item.update_body") {
               j.body = text("body");
             } else if (type == "item.update_space") {
               j.space_id = text("toSpaceId");
             } else if (type == "item.delete") {
               j.deleted = true;
             } else if (type == "item.restore") {
               j.deleted = false;
             } else if (type == "item.attach_assets") {
               add_assets(p, j.assets);
             } else if (type == "item.detach_asset") {
               // Creating with a1 and a2, attaching a3, then detaching a1 leaves {a2, a3}.
               if (auto asset = text("assetId")) j.assets.erase(*asset);
             }
           });
  sqlite3_close_v2(db);

  for (const auto& [id, item] : out.items) {
    const auto found = journal.find(id);
    // Without a creation row the other comparisons are skipped, so the item gives one problem
    // here.
    if (found == journal.end() || !found->second.created) {
      out.problems.push_back("item " + id + " has no creation in the journal");
      continue;
    }
    const Journal& j = found->second;
    if (j.body && *j.body != item.body) out.problems.push_back("item " + id + " body differs from its journal");
    if (j.space_id && *j.space_id != item.space_id)
      out.problems.push_back("item " + id + " Space differs from its journal");
    // Any status other than "deleted" counts as not deleted.
    if (j.deleted && *j.deleted != (item.status == "deleted")) {
      out.problems.push_back("item " + id + " deleted state differs from its journal");
    }
    const std::vector<std::string> journalled(j.assets.begin(), j.assets.end());
    if (journalled != item.asset_ids) out.problems.push_back("item " + id + " attachments differ from its journal");
  }
  // The reverse direction. An item deleted in the journal must still have its row, because
  // deletion is expected as a status.
  for (const auto& [id, j] : journal) {
    if (j.created && !out.items.contains(id))
      out.problems.push_back("journal creates item " + id + ", which is missing");
  }
  return out;
}

}  // namespace quenvale::test_support
