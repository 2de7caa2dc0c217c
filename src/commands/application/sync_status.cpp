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
constexpr std::array<std::string_view, 11> kNetworkPhrases = {
    "dns error",           "failed to lookup",     "error trying to connect", "connection refused",
    "connection reset",    "network unreachable",  "connect timeout",         "connection timed out",
    "operation timed out", "deadline has elapsed", "request timed out"};
constexpr std::array<std::string_view, 10> kServerPhrases = {"returned 429",
                                                             "429 too many requests",
                                                             "returned 500",
                                                             "returned 502",
                                                             "returned 503",
                                                             "returned 504",
                                                             "500 internal server error",
                                                             "502 bad gateway",
                                                             "503 service unavailable",
                                                             "504 gateway timeout"};

}  // namespace

sync::services::SyncStatus fallback_sync_error_status(std::string message) {
  sync::services::SyncStatus status;
  status.state = "error";
  status.message = std::move(message);
  return status;
}

bool mentions_sign_in_or_configuration(std::string_view error_text) {
  return contains_any(support::text::to_lower_ascii(error_text), kSignInWords);
}

ClassifiedFailure classify_sync_failure(const std::string& error_text) {
  const std::string lower = support::text::to_lower_ascii(error_text);
  if (contains_any(lower, kSignInWords)) return {"error", error_text};
  if (contains_any(lower, kNetworkPhrases)) return {"offline", std::string(kOfflineMessage)};
  if (contains_any(lower, kServerPhrases)) return {"error", std::string(kTemporarilyUnavailableMessage)};
  return {"error", error_text};
}

sync::services::SyncStatus sync_command_final_status(core::QuenvaleStore& store, const SyncCommand& command) {
  auto result = command(store);
  if (result.ok()) return std::move(result).value();
  const std::string error_text = result.error().full();
  const auto failure = classify_sync_failure(error_text);
  auto stored = store.record_sync_failure(failure.state, failure.message);
  if (stored.ok()) return std::move(stored).value();
  return fallback_sync_error_status(error_text + "; " + stored.error().full());
}

}  // namespace quenvale::commands::application::sync_status
