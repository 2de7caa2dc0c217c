#include "core/sync_state.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "support/json.hpp"
#include "support/text.hpp"

namespace quenvale::core {

namespace json = support::json;

namespace {

// Optional sign, then decimal digits only; anything else (or overflow) is 0.
std::int64_t parse_server_seq(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return 0;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// In enumerator order.
constexpr std::array<std::string_view, 8> kStateNames{"signed_out", "disabled", "paused",  "syncing",
                                                      "pending",    "synced",   "offline", "error"};

}  // namespace

std::string_view to_string(SyncUiState state) { return kStateNames.at(static_cast<std::size_t>(state)); }

std::optional<SyncUiState> parse_sync_ui_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<SyncUiState>(i);
  }
  return std::nullopt;
}

SyncState SyncState::from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  SyncState s;
  for (const auto& [key, value] : pairs) {
    if (key == "enabled") {
      s.enabled = value == "true";
    } else if (key == "signed_in") {
      s.signed_in = value == "true";
    } else if (key == "paused") {
      s.paused = value == "true";
    } else if (key == "region") {
      s.region = value;
    } else if (key == "user_id") {
      s.user_id = value;
    } else if (key == "account_email") {
      std::string trimmed = support::text::trim(value);
      s.account_email = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    } else if (key == "vault_id") {
      s.vault_id = value;
    } else if (key == "device_id") {
      s.device_id = value;
    } else if (key == "last_sync_at") {
      s.last_sync_at = value;
    } else if (key == "last_pulled_server_seq") {
      s.last_pulled_server_seq = parse_server_seq(value);
    } else if (key == "state") {
      s.state = parse_sync_ui_state(value);
    } else if (key == "message") {
      s.message = value;
    }
  }
  return s;
}

std::string default_sync_message(SyncUiState state, std::int64_t pending_count) {
  switch (state) {
    case SyncUiState::signed_out: return "Sign in to enable Cloud Sync";
    case SyncUiState::disabled: return "Cloud Sync is off";
    case SyncUiState::paused: return "Cloud Sync is paused";
    case SyncUiState::syncing: return "Cloud Sync is syncing";
    case SyncUiState::pending: return fmt::format("{} local change(s) pending", pending_count);
    case SyncUiState::offline:
      return "Cloud Sync cannot be reached. Local changes will sync automatically when the connection returns.";
    case SyncUiState::error: return "Cloud Sync failed";
    case SyncUiState::synced: break;
  }
  return "Synced";
}

SyncStatus SyncState::into_status(std::int64_t pending_count) && {
  SyncStatus out;
  // A run in flight is never stored, so a stored "syncing" is stale and ignored.
  if (!state || *state == SyncUiState::syncing) {
    if (!signed_in) {
      out.state = SyncUiState::signed_out;
    } else if (enabled) {
      out.state = paused ? SyncUiState::paused : (pending_count > 0 ? SyncUiState::pending : SyncUiState::synced);
    } else {
      out.state = SyncUiState::disabled;
    }
    out.message = default_sync_message(out.state, pending_count);
  } else {
    out.state = *state;
    out.message = message ? std::move(*message) : default_sync_message(out.state, pending_count);
  }
  out.enabled = enabled;
  out.signed_in = signed_in;
  out.region = std::move(region);
  out.user_id = std::move(user_id);
  out.account_email = std::move(account_email);
  out.vault_id = std::move(vault_id);
  out.device_id = std::move(device_id);
  out.last_sync_at = std::move(last_sync_at);
  out.pending_count = pending_count;
  out.last_pulled_server_seq = last_pulled_server_seq;
  return out;
}

std::string SyncStatus::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("enabled").boolean(enabled);
  w.key("signedIn").boolean(signed_in);
  w.key("region").string(region);
  w.key("userId").optional_string(user_id);
  w.key("accountEmail").optional_string(account_email);
  w.key("vaultId").optional_string(vault_id);
  w.key("deviceId").optional_string(device_id);
  w.key("lastSyncAt").optional_string(last_sync_at);
  w.key("pendingCount").integer(pending_count);
  w.key("lastPulledServerSeq").integer(last_pulled_server_seq);
  w.key("state").string(to_string(state));
  w.key("message").string(message);
  w.end_object();
  return std::move(w).take();
}

support::Result<SyncStatus> SyncStatus::deserialize(std::string_view text) {
  QV_TRY(const json::Value value, json::parse(text));
  if (!value.is_object()) return json::invalid_type(value, "struct SyncStatus");
  SyncStatus s;
  json::RecordReader r(value, "struct SyncStatus");
  r.field("enabled", s.enabled);
  r.field("signedIn", s.signed_in);
  r.field("region", s.region);
  r.field("userId", s.user_id);
  r.field("accountEmail", s.account_email);
  r.field("vaultId", s.vault_id);
  r.field("deviceId", s.device_id);
  r.field("lastSyncAt", s.last_sync_at);
  r.field("pendingCount", s.pending_count);
  r.field("lastPulledServerSeq", s.last_pulled_server_seq);
  r.custom(
      "state",
      [&s](const json::Value& v) -> support::Status {
        QV_TRY(const std::size_t index, json::read_variant_index(v, "SyncUiState", kStateNames));
        s.state = static_cast<SyncUiState>(index);
        return {};
      },
      json::RecordReader::Presence::required);
  r.field("message", s.message);
  QV_CHECK(r.finish());
  return s;
}

}  // namespace quenvale::core
