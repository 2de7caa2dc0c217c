#pragma once
// One journal operation as Cloud Sync pushes and pulls it, and the service's
// acknowledgement of a pushed one.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenvale::core {

struct SyncEvent {
  std::string client_op_id;
  std::string entity_type;
  std::string entity_id;
  std::string op_type;
  std::int64_t payload_version = 0;
  nlohmann::json payload;
  std::string client_created_at;
  std::optional<std::int64_t> server_seq;

  bool operator==(const SyncEvent&) const = default;
};

struct SyncPushAck {
  std::string client_op_id;
  std::int64_t server_seq = 0;

  bool operator==(const SyncPushAck&) const = default;
};

// Where a listing of pending journal rows stopped: the order key of its last
// row (created_at, then insertion order).
struct PendingSyncPosition {
  std::string created_at;
  std::int64_t row = 0;
};

// Pending journal rows, with where their listing stopped (none when empty).
struct PendingSyncPage {
  std::vector<SyncEvent> events;
  std::optional<PendingSyncPosition> last;
};

// A record of a vault's snapshot that does not read, skipped; its id as far
// as it reads.
struct SyncSkippedRecord {
  std::string entity_type;
  std::string entity_id;
  std::string detail;

  bool operator==(const SyncSkippedRecord&) const = default;
};

}  // namespace quenvale::core
