// The operation journal: every local change appends one pending row that
// Cloud Sync later pushes. Payloads are nlohmann::json objects, whose std::map
// keeps keys in byte order at every depth, so the stored text is canonical.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>

#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace quenvale::core::store_facade {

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

Status record_local_op(sqlite::Connection& connection, std::string_view entity_type, std::string_view entity_id,
                       std::string_view type, const nlohmann::json& payload, std::int64_t payload_version) {
  const std::string context = fmt::format("insert op {}", type);
  const std::string id = support::new_id("op");
  const std::string payload_text = support::json::dump(payload);
  const std::string created_at = support::now_rfc3339();
  QV_TRY_CTX(auto stmt,
             connection.prepare("insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, "
                                "client_op_id, payload_version, sync_status) "
                                "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')"),
             context);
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
  return paths;
}

Result<bool> asset_pending_sync(sqlite::Connection& connection, std::string_view relative_path) {
  QV_TRY(auto paths, pending_sync_asset_paths(connection));
  return paths.contains(std::string(relative_path));
}

}  // namespace quenvale::core::store_facade
