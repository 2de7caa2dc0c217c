/*
 * Turns the stored rows of Cloud Sync's state into one record and derives from it the status shown
 * to the user. SyncState::from_pairs matches each row's key to a field column, and the type of
 * that field picks the read_stored overload that reads the text. SyncState::into_status then uses
 * up the record together with a pending count: a stored state other than "syncing" is shown as it
 * stands, otherwise the flags and the count decide. Enumerators and their texts are tied by
 * position in the EnumInfo tables, in both directions.
 */
#include "core/sync_state.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/record_fields.hpp"
#include "support/text.hpp"

namespace quenvale::core {

namespace {

// Optional sign, then decimal digits only; anything else (or overflow) is 0.
std::int64_t parse_server_seq(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus goes first: "+42" is parsed as
  // "42".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return 0;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars reports success when it stops early, so the end is compared too: "12x" parses as 12
  // but answers 0.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// An index into these tables is cast to the enumerator and back, so their order must be that of
// the enum.
constexpr const auto& kStateNames = records::EnumInfo<SyncUiState>::texts;
constexpr const auto& kErrorKindNames = records::EnumInfo<SyncErrorKind>::texts;

}  // namespace

std::string_view to_string(SyncUiState state) { return kStateNames.at(static_cast<std::size_t>(state)); }

std::string_view to_string(SyncErrorKind kind) { return kErrorKindNames.at(static_cast<std::size_t>(kind)); }

bool needs_the_user(SyncErrorKind kind) {
  return kind == SyncErrorKind::sign_in || kind == SyncErrorKind::configuration || kind == SyncErrorKind::upgrade;
}

// The three kinds mapped by name are the ones needs_the_user answers true for; a new kind that the
// user must mend needs a case in both.
SyncErrorKind sync_error_kind_of(support::ErrorKind kind) {
  switch (kind) {
    case support::ErrorKind::sign_in_required: return SyncErrorKind::sign_in;
    case support::ErrorKind::not_configured: return SyncErrorKind::configuration;
    case support::ErrorKind::upgrade_required: return SyncErrorKind::upgrade;
    default: return SyncErrorKind::other;
  }
}

std::optional<SyncUiState> parse_sync_ui_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<SyncUiState>(i);
  }
  return std::nullopt;
}

namespace {

// A stored text read as its field's type.
void read_stored(std::string_view text, bool& out) { out = text == "true"; }
void read_stored(std::string_view text, std::string& out) { out = text; }
// An empty stored text gives an optional holding an empty string, not an empty optional.
void read_stored(std::string_view text, std::optional<std::string>& out) { out = std::string(text); }
void read_stored(std::string_view text, std::int64_t& out) { out = parse_server_seq(text); }
void read_stored(std::string_view text, std::optional<SyncUiState>& out) { out = parse_sync_ui_state(text); }
void read_stored(std::string_view text, std::optional<SyncErrorKind>& out) {
  // Cleared first, so that a later pair with an unknown text also removes the kind an earlier pair
  // set.
  out.reset();
  for (std::size_t i = 0; i < kErrorKindNames.size(); ++i) {
    if (kErrorKindNames[i] == text) out = static_cast<SyncErrorKind>(i);
  }
}

}  // namespace

SyncState SyncState::from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  SyncState s;
  for (const auto& pair : pairs) {
    records::for_each_field<SyncState>([&](const auto& f) {
      // A field that no pair names keeps its initial value, such as "global" for the region.
      if (f.column == pair.first) read_stored(pair.second, s.*f.member);
    });
  }
  // An address of blanks is none.
  if (s.account_email) {
    std::string trimmed = support::text::trim(*s.account_email);
    s.account_email = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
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

// Callable on an rvalue alone, because it moves the texts out of the record instead of copying
// them.
SyncStatus SyncState::into_status(std::int64_t pending_count) && {
  SyncStatus out;
  // A run in flight is never stored, so a stored "syncing" is stale and ignored.
  if (!state || *state == SyncUiState::syncing) {
    if (!signed_in) {
      out.state = SyncUiState::signed_out;
    } else if (enabled) {
      // Signed in, enabled and not paused with 3 pending rows gives pending and "3 local change(s)
      // pending"; with 0 it gives synced. A pause wins over the count.
      out.state = paused ? SyncUiState::paused : (pending_count > 0 ? SyncUiState::pending : SyncUiState::synced);
    } else {
      out.state = SyncUiState::disabled;
    }
    out.message = default_sync_message(out.state, pending_count);
  } else {
    out.state = *state;
    out.message = message ? std::move(*message) : default_sync_message(out.state, pending_count);
    // For a state other than error the kind stays none, even when one is stored.
    if (out.state == SyncUiState::error) out.error_kind = error_kind.value_or(SyncErrorKind::other);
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

}  // namespace quenvale::core
