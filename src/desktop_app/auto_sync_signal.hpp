#pragma once
// The automatic-sync channel as start-up wires it: two event listeners feed
// it, the automatic-sync thread drains it.

#include <string>

#include "auto_sync/auto_sync.hpp"
#include "host/host.hpp"

namespace quenvale::desktop_app {

using auto_sync::AutoSyncKick;
using auto_sync::AutoSyncReceiver;
using auto_sync::AutoSyncSender;
using auto_sync::AutoSyncSignal;
using auto_sync::forward_items_changed_event;
using auto_sync::forward_sync_status_event;

// Subscribes both listeners, each with its own sending end.
void subscribe_auto_sync_forwarders(host::Host& host, const AutoSyncSender& sender);

}  // namespace quenvale::desktop_app
