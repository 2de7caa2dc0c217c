#include "desktop_app/auto_sync_signal.hpp"

#include "command_handlers/command_support.hpp"

namespace quenvale::desktop_app {

void forward_items_changed_event(const AutoSyncSender& sender, const std::string&) {
  static_cast<void>(sender.send(AutoSyncKick{true}));
}

void forward_sync_status_event(const AutoSyncSender& sender, const std::string& payload_json) {
  auto status = sync::services::SyncStatus::deserialize(payload_json);
  if (!status.ok()) return;
  static_cast<void>(sender.send(std::move(status).value()));
}

void subscribe_auto_sync_forwarders(host::Host& host, const AutoSyncSender& sender) {
  host.listen(std::string(command_handlers::kItemsChangedEvent),
              [sender](const std::string& payload) { forward_items_changed_event(sender, payload); });
  host.listen(std::string(command_handlers::kSyncStatusChangedEvent),
              [sender](const std::string& payload) { forward_sync_status_event(sender, payload); });
}

void drain_auto_sync_signals(AutoSyncReceiver receiver) {
  while (receiver.recv()) {
  }
}

}  // namespace quenvale::desktop_app
