/*
 * Writes log lines for the start, success and failure of sync commands, all under one log target.
 * The success line includes a one-line summary of the sync status.
 */
#include "commands/application/sync_logging.hpp"

#include "support/log.hpp"

namespace quenvale::commands::application::sync_logging {

namespace log = support::log;

std::string sync_status_summary(const core::SyncStatus& status) {
  return fmt::format(
      "state={} enabled={} signed_in={} region={} pending_count={} last_pulled_server_seq={} "
      "last_sync_at={}",
      core::to_string(status.state), status.enabled, status.signed_in, status.region, status.pending_count,
      status.last_pulled_server_seq, status.last_sync_at.value_or("<none>"));
}

void AppSyncCommandLogger::started(std::string_view command) const {
  log::info(log::target::kSync, "Cloud Sync command started command={}", command);
}

void AppSyncCommandLogger::succeeded(std::string_view command, const core::SyncStatus& status) const {
  // Checked first so that the summary is not formatted when info lines are switched off.
  if (!log::enabled(log::Level::info, log::target::kSync)) return;
  log::info(log::target::kSync, "Cloud Sync command succeeded command={} {}", command, sync_status_summary(status));
}

void AppSyncCommandLogger::failed(std::string_view command, std::string_view error) const {
  log::error(log::target::kSync, "Cloud Sync command failed command={} error={}", command, error);
}

}  // namespace quenvale::commands::application::sync_logging
