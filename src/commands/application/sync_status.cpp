#include "commands/application/sync_status.hpp"

#include <array>
#include <span>

#include "support/text.hpp"

namespace quenvale::commands::application::sync_status {

namespace {

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  for (const auto needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 5> kSignInWords = {"reauth_required", "client upgrade required", "token missing",
                                                          "sign in", "not configured"};

}  // namespace

core::SyncStatus fallback_sync_error_status(std::string message) {
  core::SyncStatus status;
  status.state = core::SyncUiState::error;
  status.message = std::move(message);
  return status;
}

bool mentions_sign_in_or_configuration(std::string_view error_text) {
  return contains_any(support::text::to_lower_ascii(error_text), kSignInWords);
}

ClassifiedFailure classify_sync_failure(const support::Error& error) {
  switch (error.kind()) {
    case support::ErrorKind::unreachable: return {core::SyncUiState::offline, std::string(kOfflineMessage)};
    case support::ErrorKind::unavailable:
      return {core::SyncUiState::error, std::string(kTemporarilyUnavailableMessage)};
    default: return {core::SyncUiState::error, error.full()};
  }
}

core::SyncStatus sync_command_final_status(core::QuenvaleStore& store, const SyncCommand& command) {
  auto result = command(store);
  if (result.ok()) return std::move(result).value();
  const auto failure = classify_sync_failure(result.error());
  auto stored = store.record_sync_failure(failure.state, failure.message);
  if (stored.ok()) return std::move(stored).value();
  return fallback_sync_error_status(result.error().full() + "; " + stored.error().full());
}

}  // namespace quenvale::commands::application::sync_status
