#include "core/sync_apply/sync_apply.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core::sync_apply {

using sqlite::run_write;
using support::Error;

namespace {

const nlohmann::json* member(const nlohmann::json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------- payload readers

namespace payload {

Result<std::string> required_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return Error(fmt::format("sync payload missing string field {}", name));
  return v->get<std::string>();
}

std::string defaulted_text(const nlohmann::json& payload, std::string_view name, std::string_view fallback) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<std::optional<std::string>> nullable_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error(fmt::format("sync payload field {} must be a string or null", name));
  return std::optional<std::string>(v->get<std::string>());
}

bool boolean(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::int64_t> integer(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace payload

Status require_known_text(std::string_view field, std::string_view value, std::span<const std::string_view> allowed) {
  for (const auto& a : allowed) {
    if (a == value) return {};
  }
  return Error(fmt::format("sync payload field {} has unknown value {}", field, value));
}

Result<std::vector<ItemAsset>> item_assets_from_payload(const nlohmann::json& payload) {
  const auto* v = member(payload, "assets");
  if (v == nullptr) return std::vector<ItemAsset>();
  QV_TRY_CTX(auto assets, item_assets_from_value(*v), "decode item asset sync payload");
  return assets;
}

// ---------------------------------------------------------------- local-change check

Result<bool> has_newer_or_pending_local_op(sqlite::Connection& connection, const SyncEvent& event,
                                           std::span<const std::string_view> op_types, bool count_unsent_settlements) {
  if (!event.server_seq || op_types.empty()) return false;
  constexpr std::string_view kContext = "check newer or pending local op";
  std::string placeholders;
  for (std::size_t i = 0; i < op_types.size(); ++i) {
    if (i != 0) placeholders += ", ";
    placeholders += fmt::format("?{}", i + 3);
  }
  const std::size_t seq_index = op_types.size() + 3;
  const std::string sql = fmt::format(
      "select 1 from op_log where entity_type = ?1 and entity_id = ?2 and op_type in ({}) "
      "and (sync_status = 'pending' or (sync_status = 'synced' and server_seq is not null and server_seq > ?{})) "
      "{}limit 1",
      placeholders, seq_index, count_unsent_settlements ? "" : fmt::format("and not ({}) ", kUnsentSettlementFilter));
  QV_TRY_CTX(auto stmt, connection.prepare(sql), std::string(kContext));
  int index = 0;
  QV_CHECK(stmt.bind(++index, event.entity_type), std::string(kContext));
  QV_CHECK(stmt.bind(++index, event.entity_id), std::string(kContext));
  for (const auto& type : op_types) QV_CHECK(stmt.bind(++index, type), std::string(kContext));
  QV_CHECK(stmt.bind(++index, *event.server_seq), std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  return found;
}

// ---------------------------------------------------------------- history

Status record_sync_history(sqlite::Connection& connection, const SyncEvent& event, std::string_view field_name,
                           const std::optional<std::string>& old_value) {
  const std::string created_at = support::now_rfc3339();
  const std::string expires_at =
      support::format_rfc3339_utc(support::system_clock().now() + std::chrono::seconds(kHistoryRetentionSeconds));
  return run_write(connection,
                   "insert into sync_history (id, entity_type, entity_id, field_name, old_value, "
                   "replaced_by_client_op_id, server_seq, created_at, expires_at) "
                   "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   "record sync history", support::new_id("hist"), event.entity_type, event.entity_id, field_name,
                   old_value, event.client_op_id, event.server_seq, created_at, expires_at);
}

// ---------------------------------------------------------------- Spaces and Space Types

namespace {

constexpr std::string_view kSpaceStatusTexts[] = {"active", "archived"};

}  // namespace

Status apply_space_create(sqlite::Connection& connection, const SyncEvent& event, const support::Clock& clock) {
  const auto& p = event.payload;
  QV_TRY(auto name, payload::required_text(p, "name"));
  QV_TRY(auto space_type_id, store_facade::space_type_id_or_other(
                                 connection, payload::defaulted_text(p, "spaceTypeId", kOtherSpaceTypeId)));
  const std::string status = payload::defaulted_text(p, "status", "active");
  QV_CHECK(require_known_text("status", status, kSpaceStatusTexts));
  const bool is_system = payload::boolean(p, "isSystem");
  const std::string created_at = payload::defaulted_text(p, "createdAt", event.client_created_at);
  const std::string updated_at = payload::defaulted_text(p, "updatedAt", event.client_created_at);
  // A republished create carries an archived Space with its archive time.
  QV_TRY(auto archived_at, payload::nullable_text(p, "archivedAt"));
  QV_TRY(auto existing, store_facade::find_space(connection, event.entity_id));
  if (existing) return {};
  const std::string unclaimed = unclaimed_name(event.entity_id);
  QV_CHECK(run_write(connection,
                     "insert into spaces (id, name, normalized_name, space_type_id, status, is_system, created_at, "
                     "updated_at, archived_at) values (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     "apply space create", event.entity_id, unclaimed, space_type_id, status, is_system, created_at,
                     updated_at, archived_at));
  QV_CHECK(claim_space_name(connection, event, event.entity_id, name));
  return follow_later_local_archive(connection, event, event.entity_id, clock);
}

// The system Space keeps its name whatever a peer sends.
Status apply_space_rename(sqlite::Connection& connection, const SyncEvent& event) {
  QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
  QV_TRY(auto name, payload::required_text(event.payload, "name"));
  if (!space || space->is_system || payload::boolean(event.payload, kSettlesClashMember)) return {};
  QV_CHECK(run_write(connection, "update spaces set updated_at = ?1 where id = ?2", "apply space rename",
                     event.client_created_at, event.entity_id));
  return claim_space_name(connection, event, space->id, name);
}

Status apply_space_update_type(sqlite::Connection& connection, const SyncEvent& event, const support::Clock& clock) {
  QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
  if (space) QV_CHECK(record_sync_history(connection, event, "spaceTypeId", space->space_type_id));
  QV_TRY(auto space_type_id, store_facade::space_type_id_or_other(
                                 connection, payload::defaulted_text(event.payload, "spaceTypeId", kOtherSpaceTypeId)));
  QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3",
                     "apply space type update", space_type_id, event.client_created_at, event.entity_id));
  return follow_later_local_archive(connection, event, event.entity_id, clock);
}

Status apply_space_type_create(sqlite::Connection& connection, const SyncEvent& event) {
  const auto& p = event.payload;
  QV_TRY(auto name, payload::required_text(p, "name"));
  std::int64_t sort_order = 0;
  if (auto given = payload::integer(p, "sortOrder")) {
    sort_order = *given;
  } else {
    QV_TRY(sort_order, store_facade::next_space_type_sort_order(connection));
  }
  const bool is_system = payload::boolean(p, "isSystem");
  const std::string status = payload::defaulted_text(p, "status", "active");
  QV_CHECK(require_known_text("status", status, kSpaceStatusTexts));
  const std::string created_at = payload::defaulted_text(p, "createdAt", event.client_created_at);
  const std::string updated_at = payload::defaulted_text(p, "updatedAt", event.client_created_at);
  QV_TRY(auto archived_at, payload::nullable_text(p, "archivedAt"));
  QV_TRY(auto existing, store_facade::find_space_type(connection, event.entity_id));
  if (existing) return {};
  QV_CHECK(run_write(connection,
                     "insert into space_types (id, name, sort_order, status, is_system, created_at, updated_at, "
                     "archived_at) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     "apply space type create", event.entity_id, unclaimed_name(event.entity_id), sort_order, status,
                     is_system, created_at, updated_at, archived_at));
  return claim_space_type_name(connection, event, event.entity_id, name);
}

Status apply_space_type_rename(sqlite::Connection& connection, const SyncEvent& event) {
  QV_TRY(auto type, store_facade::find_space_type(connection, event.entity_id));
  QV_TRY(auto name, payload::required_text(event.payload, "name"));
  if (!type || type->is_system || payload::boolean(event.payload, kSettlesClashMember)) return {};
  const std::string updated_at = payload::defaulted_text(event.payload, "updatedAt", event.client_created_at);
  QV_CHECK(run_write(connection, "update space_types set updated_at = ?1 where id = ?2", "apply space type rename",
                     updated_at, event.entity_id));
  return claim_space_type_name(connection, event, type->id, name);
}

}  // namespace quenvale::core::sync_apply
