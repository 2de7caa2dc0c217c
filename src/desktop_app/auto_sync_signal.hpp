#pragma once
// The automatic-sync channel as start-up wires it: two event listeners feed
// it, one thread drains it.

#include <string>
#include <variant>

#include "host/host.hpp"
#include "support/channel.hpp"
#include "sync/services/state.hpp"

namespace quenvale::desktop_app {

// A reason to look at the sync schedule; local_change is set for items-changed.
struct AutoSyncKick {
  bool local_change = false;
  bool operator==(const AutoSyncKick&) const = default;
};

using AutoSyncSignal = std::variant<sync::services::SyncStatus, AutoSyncKick>;
using AutoSyncSender = support::Sender<AutoSyncSignal>;
using AutoSyncReceiver = support::Receiver<AutoSyncSignal>;

// Listener bodies; each sends without waiting and ignores a closed channel.
void forward_items_changed_event(const AutoSyncSender& sender, const std::string& payload_json);
void forward_sync_status_event(const AutoSyncSender& sender, const std::string& payload_json);

// Subscribes both listeners, each with its own sending end.
void subscribe_auto_sync_forwarders(host::Host& host, const AutoSyncSender& sender);

// Body of the automatic-sync thread until Cloud Sync brings its loop: takes
// every signal and does nothing with it, until the channel closes.
void drain_auto_sync_signals(AutoSyncReceiver receiver);

}  // namespace quenvale::desktop_app
