#pragma once
// Pieces of applying a pulled page of remote operations: the local-change
// check, the conflict history, the payload readers and the appliers that are
// not written inline. Every function works on a connection whose lock and
// transaction the caller holds.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/sqlite.hpp"
#include "core/sync_event.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::core::sync_apply {

using support::Result;
using support::Status;

// How long a conflict-history row is meant to be kept.
inline constexpr std::int64_t kHistoryRetentionSeconds = 7'776'000;  // 90 days

// Whether a local operation of one of `op_types` on the same record is still
// pending or was accepted by the service after `event`. An event without a
// server sequence never loses.
Result<bool> has_newer_or_pending_local_op(sqlite::Connection& connection, const SyncEvent& event,
                                           std::span<const std::string_view> op_types);

// One sync_history row for the value `event` is about to overwrite.
Status record_sync_history(sqlite::Connection& connection, const SyncEvent& event, std::string_view field_name,
                           const std::optional<std::string>& old_value);

// The attachment records of the payload's "assets": none when the payload is
// not an object or has no such member; "decode item asset sync payload" when
// it does not read as a list of complete records.
Result<std::vector<ItemAsset>> item_assets_from_payload(const nlohmann::json& payload);

// Payload member readers; the member is looked up by exact name.
namespace payload {
// A JSON string, else "sync payload missing string field {}".
Result<std::string> required_text(const nlohmann::json& payload, std::string_view name);
// A JSON string, else `fallback`.
std::string defaulted_text(const nlohmann::json& payload, std::string_view name, std::string_view fallback);
// A JSON string, else none.
std::optional<std::string> optional_text(const nlohmann::json& payload, std::string_view name);
// A JSON string, none when missing or null, else "sync payload field {} must be a string or null".
Result<std::optional<std::string>> nullable_text(const nlohmann::json& payload, std::string_view name);
// JSON true or false, else false.
bool boolean(const nlohmann::json& payload, std::string_view name);
// A JSON integer within signed 64 bits, else none.
std::optional<std::int64_t> integer(const nlohmann::json& payload, std::string_view name);
}  // namespace payload

// A remote enumeration text must be one this program knows, so a bad page
// fails here instead of leaving a row that no list can read.
Status require_known_text(std::string_view field, std::string_view value, std::span<const std::string_view> allowed);

Status apply_space_create(sqlite::Connection& connection, const SyncEvent& event);
Status apply_space_update_type(sqlite::Connection& connection, const SyncEvent& event);
Status apply_space_type_create(sqlite::Connection& connection, const SyncEvent& event);
Status apply_space_type_rename(sqlite::Connection& connection, const SyncEvent& event);

}  // namespace quenvale::core::sync_apply
