/*
 * Turns two host events into signals on the automatic-sync channel by handing each payload to its
 * forwarder.
 */
#include "desktop_app/auto_sync_signal.hpp"

#include "command_handlers/command_support.hpp"

namespace quenvale::desktop_app {

void subscribe_auto_sync_forwarders(host::Host& host, const AutoSyncSender& sender) {
  // Each lambda holds its own copy of `sender`, so neither depends on the caller's reference.
  host.listen(std::string(command_handlers::kItemsChangedEvent),
              [sender](const std::string& payload) { forward_items_changed_event(sender, payload); });
  host.listen(std::string(command_handlers::kSyncStatusChangedEvent),
              [sender](const std::string& payload) { forward_sync_status_event(sender, payload); });
}

}  // namespace quenvale::desktop_app
