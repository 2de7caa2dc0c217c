#include "commands/application/sync_status.hpp"

namespace quenvale::commands::application::sync_status {

sync::services::SyncStatus fallback_sync_error_status(std::string message) {
  sync::services::SyncStatus status;
  status.state = "error";
  status.message = std::move(message);
  return status;
}

}  // namespace quenvale::commands::application::sync_status
