/*
 * Turns the outcome of a sync command into a status to show, even when storing the failure fails.
 * A success passes through; a failure is sorted by its error kind into a state, a message and a
 * kind, which are written to the store, and the store's answer becomes the status.
 */
#include "commands/application/sync_status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/local_store.hpp"

namespace quenvale::commands::application::sync_status {

core::SyncStatus fallback_sync_error_status(std::string message) {
  core::SyncStatus status;
  status.state = core::SyncUiState::error;
  status.message = std::move(message);
  status.error_kind = core::SyncErrorKind::other;
  return status;
}

ClassifiedFailure classify_sync_failure(const support::Error& error) {
  switch (error.kind()) {
    case support::ErrorKind::unreachable:
      return {core::SyncUiState::offline, std::string(kOfflineMessage), core::SyncErrorKind::none};
    case support::ErrorKind::unavailable:
      return {core::SyncUiState::error, std::string(kTemporarilyUnavailableMessage), core::SyncErrorKind::other};
    default: break;
  }
  // A reply of the service that does not read is told in words; the chain
  // says which reply and why.
  const auto& chain = error.chain();
  // The match is on the start of a step's text, so the wording of that context is a contract:
  // reworded where it is added, such a failure would fall through to the plain error below.
  if (std::any_of(chain.begin(), chain.end(),
                  [](const std::string& step) { return step.starts_with("decode sync endpoint "); })) {
    return {core::SyncUiState::error,
            fmt::format("The sync service sent a reply this program cannot read: {}", error.full()),
            core::sync_error_kind_of(error.kind())};
  }
  return {core::SyncUiState::error, error.full(), core::sync_error_kind_of(error.kind())};
}

core::SyncStatus sync_command_final_status(core::LocalStore& store, const SyncCommand& command) {
  auto result = command(store);
  if (result.ok()) return std::move(result).value();
  const auto failure = classify_sync_failure(result.error());
  auto stored = store.record_sync_failure(failure.state, failure.message, failure.kind);
  if (stored.ok()) return std::move(stored).value();
  // Both chains are kept, the run's own first, since neither reached the store.
  return fallback_sync_error_status(result.error().full() + "; " + stored.error().full());
}

}  // namespace quenvale::commands::application::sync_status
