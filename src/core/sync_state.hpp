#pragma once
// Cloud Sync's stored state (rows of the sync_state table read as one record)
// and the status the page shows, derived from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace quenvale::core {

// The state the page shows. Its text (the enumerator's name) is what the
// status JSON and the sync_state table carry.
enum class SyncUiState { signed_out, disabled, paused, syncing, pending, synced, offline, error };

// What mends the fault of an "error" status: "none" for no fault, "other"
// for one a later run may not meet again, and three that only the user
// mends: a sign-in, a build or profile that names a service, a newer program.
enum class SyncErrorKind { none, other, sign_in, configuration, upgrade };

[[nodiscard]] std::string_view to_string(SyncUiState state);
[[nodiscard]] std::string_view to_string(SyncErrorKind kind);
// Whether only the user can mend a fault of this kind, so no retry helps.
[[nodiscard]] bool needs_the_user(SyncErrorKind kind);
// The kind of a failure of that error kind.
[[nodiscard]] SyncErrorKind sync_error_kind_of(support::ErrorKind kind);
// The state a text names; none for any other text.
[[nodiscard]] std::optional<SyncUiState> parse_sync_ui_state(std::string_view text);

struct SyncStatus {
  bool enabled = false;
  bool signed_in = false;
  std::string region = "global";
  std::optional<std::string> user_id;
  std::optional<std::string> account_email;
  std::optional<std::string> vault_id;
  std::optional<std::string> device_id;
  std::optional<std::string> last_sync_at;
  std::int64_t pending_count = 0;
  std::int64_t last_pulled_server_seq = 0;
  SyncUiState state = SyncUiState::signed_out;
  std::string message;
  // Set only with the "error" state.
  SyncErrorKind error_kind = SyncErrorKind::none;

  bool operator==(const SyncStatus&) const = default;

  // Compact JSON object, keys in field order, null for an empty optional.
  [[nodiscard]] std::string serialize() const;
  // Strict reader of the same object (the payload of the status event).
  static support::Result<SyncStatus> deserialize(std::string_view text);
};

struct SyncState {
  bool enabled = false;
  bool signed_in = false;
  bool paused = false;
  std::string region = "global";
  std::optional<std::string> user_id;
  std::optional<std::string> account_email;
  std::optional<std::string> vault_id;
  std::optional<std::string> device_id;
  std::optional<std::string> last_sync_at;
  std::int64_t last_pulled_server_seq = 0;
  // A stored text that names no state reads as none (the state is derived).
  std::optional<SyncUiState> state;
  std::optional<std::string> message;
  // Read only with a stored "error" state; an unknown text reads as none.
  std::optional<SyncErrorKind> error_kind;

  bool operator==(const SyncState&) const = default;

  // Unknown keys are skipped; a later pair replaces an earlier one.
  static SyncState from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
  [[nodiscard]] SyncStatus into_status(std::int64_t pending_count) &&;
};

// A signed-in session as a sign-in, code exchange or refresh returns it. The
// tokens go to the credential store only; the store keeps the rest.
struct SyncSession {
  std::string region = "global";
  std::string user_id;
  std::string access_token;
  std::optional<std::string> account_email;
  std::optional<std::string> refresh_token;

  bool operator==(const SyncSession&) const = default;
};

// The sentence shown for a state when none is stored.
std::string default_sync_message(SyncUiState state, std::int64_t pending_count);

}  // namespace quenvale::core
