// The operation journal: every local change appends one pending row that
// Cloud Sync later pushes. Payloads are nlohmann::json objects, whose std::map
// keeps keys in byte order at every depth, so the stored text is canonical.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace quenvale::core::store_facade {

const std::string_view kJournalInsertSql =
    "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, payload_version, "
    "sync_status) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')";

namespace {

constexpr std::array<std::string_view, 18> kOpTypes{
    op_type::kItemCreate,       op_type::kItemAttachAssets, op_type::kItemDetachAsset, op_type::kItemUpdateStar,
    op_type::kItemReorder,      op_type::kItemDelete,       op_type::kItemRestore,     op_type::kItemUpdateBody,
    op_type::kItemUpdateSpace,  op_type::kSpaceCreate,      op_type::kSpaceRename,     op_type::kSpaceUpdateType,
    op_type::kSpaceArchive,     op_type::kSpaceRestore,     op_type::kSpaceTypeCreate, op_type::kSpaceTypeRename,
    op_type::kSpaceTypeArchive, op_type::kSpaceTypeRestore,
};

}  // namespace

std::span<const std::string_view> all_op_types() { return kOpTypes; }

std::int64_t payload_version_for(std::string_view type) {
  return type == op_type::kItemReorder ? kReorderPayloadVersion : kPayloadVersion;
}

namespace {

// A body edit journals the whole body, so a note edited often would keep every
// version. Only the newest pending body of an item matters to the service
// (each edit replaces the whole body, and any pending one keeps the item's
// body out of reach of remote edits), so the earlier pending ones go in the
// caller's transaction. Pushed rows stay, without their bodies: pulled
// echoes and the skip rule of remote operations read them.
Status drop_superseded_pending_bodies(sqlite::Connection& connection, std::string_view entity_id) {
  return sqlite::run_write(connection,
                           "delete from op_log where entity_type = ?1 and entity_id = ?2 and op_type = ?3 "
                           "and sync_status = 'pending'",
                           "drop superseded pending body edits", entity_type::kItem, entity_id,
                           op_type::kItemUpdateBody);
}

// The asset paths of the payloads a pending-operation query answers.
Status collect_asset_paths(sqlite::Statement& stmt, std::set<std::string>& paths) {
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) {
      return std::move(has_row).error().context(first ? "query pending sync asset paths"
                                                      : "map pending sync asset payloads");
    }
    if (!has_row.value()) break;
    QV_TRY_CTX(auto text, stmt.text("payload"), "map pending sync asset payloads");
    QV_TRY_CTX(auto payload, support::json::parse(text), "decode pending sync asset payload");
    if (!payload.is_object()) continue;
    const auto assets = payload.find("assets");
    if (assets == payload.end() || !assets->is_array()) continue;
    for (const auto& asset : *assets) {
      if (!asset.is_object()) continue;
      const auto path = asset.find("relativePath");
      if (path != asset.end() && path->is_string()) paths.insert(path->get<std::string>());
    }
  }
  return {};
}

// The item whose folder holds an asset path "assets/items/{item id}/{file}",
// or nothing for a path of another shape.
std::optional<std::string_view> item_of_asset_path(std::string_view relative_path) {
  constexpr std::string_view kRoot = "assets/items/";
  if (!relative_path.starts_with(kRoot)) return std::nullopt;
  const std::string_view rest = relative_path.substr(kRoot.size());
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  if (rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return rest.substr(0, slash);
}

}  // namespace

Status record_local_op(sqlite::Connection& connection, const support::Clock& clock, std::string_view entity_type,
                       std::string_view entity_id, std::string_view type, const nlohmann::json& payload,
                       std::int64_t payload_version) {
  const std::string context = fmt::format("insert op {}", type);
  if (entity_type == entity_type::kItem && type == op_type::kItemUpdateBody) {
    if (auto st = drop_superseded_pending_bodies(connection, entity_id); !st.ok()) {
      return sqlite::step_failed(std::move(st).error(), context);
    }
  }
  const std::string id = support::new_id("op");
  const std::string payload_text = support::json::dump(payload);
  const std::string created_at = support::format_rfc3339_utc(clock.now());
  QV_TRY_CTX(auto stmt, connection.prepare_kept(kJournalInsertSql), context);
  QV_CHECK(stmt.bind_all(id, entity_type, entity_id, type, payload_text, created_at, id, payload_version), context);
  if (auto st = stmt.run(); !st.ok()) return sqlite::step_failed(std::move(st).error(), context);
  return {};
}

Result<std::set<std::string>> pending_sync_asset_paths(sqlite::Connection& connection) {
  QV_TRY_CTX(auto stmt,
             connection.prepare("select payload from op_log where sync_status = 'pending' "
                                "and op_type in ('item.create', 'item.attach_assets')"),
             "prepare pending sync asset paths query");
  std::set<std::string> paths;
  QV_CHECK(collect_asset_paths(stmt, paths));
  return paths;
}

Result<std::set<std::string>> pending_sync_asset_paths_of_item(sqlite::Connection& connection,
                                                               std::string_view item_id) {
  QV_TRY_CTX(auto stmt,
             connection.prepare("select payload from op_log where entity_type = 'item' and entity_id = ?1 "
                                "and sync_status = 'pending' and op_type in ('item.create', 'item.attach_assets')"),
             "prepare pending sync asset paths query");
  QV_CHECK(stmt.bind_all(item_id), "prepare pending sync asset paths query");
  std::set<std::string> paths;
  QV_CHECK(collect_asset_paths(stmt, paths));
  return paths;
}

// Local attachments live in their own item's folder, so only that item's
// pending rows can name one: a store with a long unsynced history answers
// from a few rows instead of parsing every pending capture.
Result<bool> asset_pending_sync(sqlite::Connection& connection, std::string_view relative_path) {
  const auto item_id = item_of_asset_path(relative_path);
  auto paths = item_id ? pending_sync_asset_paths_of_item(connection, *item_id) : pending_sync_asset_paths(connection);
  if (!paths.ok()) return std::move(paths).error();
  return paths->contains(std::string(relative_path));
}

}  // namespace quenvale::core::store_facade
