#pragma once
// The setup step that runs once the event loop is ready, and the
// close-to-tray rule of the two application windows.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/auto_sync_signal.hpp"
#include "host/host.hpp"
#include "profile/profile.hpp"
#include "support/result.hpp"

namespace quenvale::desktop_app {

using support::Status;

// The platform pieces the setup step drives; each runs on the main thread.
struct SetupFacilities {
  // Builds the tray for the profile.
  std::function<Status()> create_tray;
  // Registers the global quick-capture shortcut (Ctrl+Shift+Space).
  std::function<Status()> register_quick_capture_shortcut;
  // Records the active trigger's description (none while unregistered).
  std::function<void(std::optional<std::string>)> set_trigger_description;
  // Starts the detached automatic-sync thread with the channel's receiving end.
  std::function<void(AutoSyncReceiver)> start_auto_sync;
};

struct SetupContext {
  profile::ProfileName profile;
  std::string product_name = "Quenvale";
  std::string identifier = "com.quenvale.desktop";
};

// Names of the 12 environment variables of the start-up summary, in order.
const std::vector<const char*>& environment_summary_variables();
// "desktop diagnostic env NAME=VALUE" lines, "<unset>" for absent or non-UTF-8 values.
std::vector<std::string> environment_summary_lines();

// Start-up line, environment summary, hidden quick-capture window, tray,
// automatic-sync wiring, shortcut decision. A failure carries the fatal
// text ("create hidden quick-capture window", "create Quenvale tray menu").
Status setup_desktop_app(host::Host& host, const SetupContext& context, const SetupFacilities& facilities);

// The close-request rule: "main" and "quick-capture" are hidden instead of
// closed (answers true: keep the window); any other window closes. Without a
// tray host nothing could bring the main window back, so closing it quits the
// program (exit status 0) instead.
bool handle_close_request(host::Host& host, const std::string& label, bool tray_host_present = true);

}  // namespace quenvale::desktop_app
