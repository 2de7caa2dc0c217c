#pragma once
// What crosses the wire to the sync service: the request and reply records of
// the eight endpoints, their JSON forms, and the free-form bodies.
//
// Writers produce compact JSON. Fixed records keep their declared member
// order and write an absent optional as null; generic values (operation
// payloads, the free-form bodies and everything nested in them) have their
// members in ascending byte order at every level.
//
// Readers are strict (support/json): required members present, a member named
// twice refused, unknown members skipped, integers within signed 64 bits and
// without fraction or exponent, a wrong JSON type named by its record
// ("invalid type: string \"x\", expected struct SyncPushAck"). Both sides of
// each record are here, so the client and the project's own test service
// speak one form.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_event.hpp"
#include "core/types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace quenvale::sync::services {

using core::ItemAsset;
using core::SyncEvent;
using core::SyncPushAck;
using core::SyncSnapshot;
using support::Result;
using support::Status;

namespace endpoint {
inline constexpr std::string_view kBootstrap = "sync-bootstrap";
inline constexpr std::string_view kPush = "sync-push";
inline constexpr std::string_view kPull = "sync-pull";
inline constexpr std::string_view kAck = "sync-ack";
inline constexpr std::string_view kSnapshotPut = "sync-snapshot-put";
inline constexpr std::string_view kSnapshotGet = "sync-snapshot-get";
inline constexpr std::string_view kAssetPut = "sync-asset-put";
inline constexpr std::string_view kAssetGet = "sync-asset-get";
}  // namespace endpoint

// The newest payload layout this client understands.
inline constexpr std::int64_t kMaxSyncPayloadVersion = 6;

struct SyncBootstrapRequest {
  std::string user_id;
  std::optional<std::string> device_id;

  bool operator==(const SyncBootstrapRequest&) const = default;
};

struct SyncBootstrapResponse {
  std::string vault_id;
  std::string device_id;
  std::int64_t latest_server_seq = 0;
  std::optional<SyncSnapshot> latest_snapshot;
  // Records of the snapshot that did not read, left out of it.
  std::vector<core::SyncSkippedRecord> skipped_snapshot_records;

  bool operator==(const SyncBootstrapResponse&) const = default;
};

struct SyncPushRequest {
  std::string vault_id;
  std::string device_id;
  std::vector<SyncEvent> events;

  bool operator==(const SyncPushRequest&) const = default;
};

struct SyncPushResponse {
  std::vector<SyncPushAck> acks;

  bool operator==(const SyncPushResponse&) const = default;
};

struct SyncPullRequest {
  std::string vault_id;
  std::string device_id;
  std::int64_t after_server_seq = 0;

  bool operator==(const SyncPullRequest&) const = default;
};

struct SyncPullResponse {
  std::vector<SyncEvent> events;
  std::int64_t latest_server_seq = 0;
  // Not on the wire: the reply was read only up to the last of `events` (see
  // read_pull_response); its latest sequence is 0 unless it came before them,
  // and the rest of its operations come with the next page.
  bool cut = false;

  bool operator==(const SyncPullResponse&) const = default;
};

// ---- Fixed records: writers ---------------------------------------------------

std::string serialize_sync_event(const SyncEvent& event);
std::string serialize_bootstrap_request(const SyncBootstrapRequest& request);
std::string serialize_bootstrap_response(const SyncBootstrapResponse& response);
std::string serialize_push_request(const SyncPushRequest& request);
std::string serialize_push_response(const SyncPushResponse& response);
std::string serialize_pull_request(const SyncPullRequest& request);
std::string serialize_pull_response(const SyncPullResponse& response);

// ---- Fixed records: readers of a parsed value ---------------------------------

Result<SyncEvent> sync_event_from_value(const nlohmann::json& v);
Result<SyncPushAck> sync_push_ack_from_value(const nlohmann::json& v);
Result<SyncBootstrapRequest> bootstrap_request_from_value(const nlohmann::json& v);
Result<SyncBootstrapResponse> bootstrap_response_from_value(const nlohmann::json& v);
Result<SyncPushRequest> push_request_from_value(const nlohmann::json& v);
Result<SyncPushResponse> push_response_from_value(const nlohmann::json& v);
Result<SyncPullRequest> pull_request_from_value(const nlohmann::json& v);
Result<SyncPullResponse> pull_response_from_value(const nlohmann::json& v);

// ---- Fixed records: readers of a reply body (strict parse, then the record) ----

Result<SyncBootstrapResponse> deserialize_bootstrap_response(std::string_view text);
Result<SyncPushResponse> deserialize_push_response(std::string_view text);
Result<SyncPullResponse> deserialize_pull_response(std::string_view text);

// ---- A pull reply read as it arrives -------------------------------------------

// What the operations of one pulled page may hold, by the JSON reader's
// accounting (json::tree_bytes); a page stops after the operation that passes it.
inline constexpr std::size_t kMaxPulledPageBytes = std::size_t{16} << 20;

// Reads a "sync-pull" reply with the rules of pull_response_from_value, one
// operation at a time, so nothing but the operations kept is held. Once they
// take more than `max_page_bytes` the read ends after the one that passed it,
// the rest of the reply unread: the page is `cut`. A single operation is
// bounded by the streaming reader's limits.
Result<SyncPullResponse> read_pull_response(const support::json::ByteSource& source,
                                            std::size_t max_page_bytes = kMaxPulledPageBytes);

// ---- Snapshot replies read as they arrive ----------------------------------------

// A snapshot's Space Types, Spaces and items are read one record at a time, so
// what is held is the records read plus one value being built; a record that
// does not read refuses the reply there, the rest unread.

// Reads a "sync-bootstrap" reply with the rules of bootstrap_response_from_value.
Result<SyncBootstrapResponse> read_bootstrap_response(const support::json::ByteSource& source);

// Reads a "sync-snapshot-get" reply: the outer error when the text is no JSON
// document, the inner answer as snapshot_from_get_reply gives it.
Result<Result<std::optional<SyncSnapshot>>> read_snapshot_get_reply(const support::json::ByteSource& source);

// ---- Other replies read as they arrive ---------------------------------------------

// What the acknowledgements of one push reply may hold, by the JSON reader's
// accounting; a reply past it is refused there, the rest unread.
inline constexpr std::size_t kMaxPushAckBytes = std::size_t{16} << 20;

// Reads a "sync-push" reply with the rules of push_response_from_value, one
// acknowledgement at a time.
Result<SyncPushResponse> read_push_response(const support::json::ByteSource& source,
                                            std::size_t max_ack_bytes = kMaxPushAckBytes);

// Reads a reply whose content is not used ("sync-ack", the uploads): it must
// be one JSON document, read one member or list element at a time.
Status read_ignored_reply(const support::json::ByteSource& source);

// Reads a "sync-asset-get" reply with the rules of asset_bytes_from_get_reply,
// handing the decoded bytes to `sink` as they arrive. The outer error when
// the text is no JSON document or the sink failed (unchanged); the inner
// answer false when the reply holds no text, or a fault of its Base64 or its
// length ("decode sync asset response", invalid_data). A text longer than
// the Base64 of `size_bytes` bytes is refused as soon as it passes that, so a
// reply costs a piece of memory whatever its length.
Result<Result<bool>> read_asset_get_reply(const support::json::ByteSource& source, std::int64_t size_bytes,
                                          const std::function<Status(std::span<const std::uint8_t>)>& sink);

// ---- Free-form bodies (members in byte order at every level) --------------------

nlohmann::json ack_body(std::string_view vault_id, std::string_view device_id, std::int64_t server_seq);
nlohmann::json snapshot_get_body(std::string_view vault_id, std::string_view device_id);
nlohmann::json snapshot_put_body(std::string_view vault_id, std::string_view device_id, const SyncSnapshot& snapshot);
nlohmann::json asset_get_body(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset);
nlohmann::json asset_put_body(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                              std::span<const std::uint8_t> bytes);

// The reply of "sync-snapshot-get": none unless it is an object with a member
// "snapshot"; that member must read as a snapshot ("decode snapshot").
Result<std::optional<SyncSnapshot>> snapshot_from_get_reply(const nlohmann::json& reply);
// The reply of "sync-asset-get": none unless "bytesBase64" holds a text; the
// text must be strict Base64 ("decode sync asset response").
Result<std::optional<std::vector<std::uint8_t>>> asset_bytes_from_get_reply(const nlohmann::json& reply);

}  // namespace quenvale::sync::services
