#pragma once
// The log lines of the Cloud Sync commands.

#include <string_view>

#include "core/sync_state.hpp"

namespace quenvale::commands::application::sync_logging {

class SyncCommandLogger {
 public:
  virtual ~SyncCommandLogger() = default;
  virtual void started(std::string_view command) const = 0;
  virtual void succeeded(std::string_view command, const core::SyncStatus& status) const = 0;
  virtual void failed(std::string_view command, std::string_view error) const = 0;
};

// Writes to "quenvale_desktop::sync": started and succeeded at info, failed at error.
class AppSyncCommandLogger final : public SyncCommandLogger {
 public:
  void started(std::string_view command) const override;
  void succeeded(std::string_view command, const core::SyncStatus& status) const override;
  void failed(std::string_view command, std::string_view error) const override;
};

// "state={} enabled={} signed_in={} region={} pending_count={} last_pulled_server_seq={} last_sync_at={}"
std::string sync_status_summary(const core::SyncStatus& status);

}  // namespace quenvale::commands::application::sync_logging
