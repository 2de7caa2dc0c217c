/*
 * Brings the desktop session up in a fixed order and decides what a window's close request does.
 * Setup logs the environment, creates the hidden window and the tray, starts automatic sync over a
 * channel, and settles the global shortcut last. A window or tray failure ends setup early,
 * whereas a shortcut failure is only reported. Close requests rely on the tray as the way back to
 * a hidden main window.
 */
#include "desktop_app/setup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "quenvale/build_info.hpp"
#include "quick_capture/quick_capture.hpp"
#include "support/env.hpp"
#include "support/log.hpp"

namespace quenvale::desktop_app {

namespace log = support::log;

namespace {

// The platform word and trigger of the shortcut lines.
constexpr std::string_view kPlatformWord = "Linux";
// Spelling used in the failure messages; the mixed-case one below is what set_trigger_description
// receives on success.
constexpr std::string_view kPreferredTrigger = "CTRL+SHIFT+SPACE";
constexpr std::string_view kActiveTrigger = "Ctrl+Shift+Space";

// Returns nothing on purpose of control flow: neither a disabled profile nor a failed registration
// stops start-up. The disabled path leaves the trigger description untouched.
void decide_global_shortcut(const SetupContext& context, const SetupFacilities& facilities) {
  const auto switch_value = support::env_text("QUENVALE_ENABLE_GLOBAL_SHORTCUTS");
  if (!profile::shortcuts_enabled_for_profile(context.profile, switch_value)) {
    const std::string line =
        fmt::format("Quenvale global shortcut service disabled for profile {}", context.profile.as_str());
    log::info(log::target::kShortcuts, "{}", line);
    log::to_stderr(line);
    return;
  }
  auto registered = facilities.register_quick_capture_shortcut();
  if (registered.ok()) {
    facilities.set_trigger_description(std::string(kActiveTrigger));
    return;
  }
  // Clears the description so that no trigger is shown as active after a failed registration.
  facilities.set_trigger_description(std::nullopt);
  log::error(log::target::kShortcuts, "Quenvale {} global shortcut registration failed on startup trigger={} error={}",
             kPlatformWord, kPreferredTrigger, registered.error().full());
  log::to_stderr(fmt::format("Quenvale {} global shortcut registration failed on startup trigger={}: {}", kPlatformWord,
                             kPreferredTrigger, registered.error().full()));
}

}  // namespace

const std::vector<const char*>& environment_summary_variables() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<const char*> names{"QUENVALE_PROFILE", "QUENVALE_LOG_LEVEL", "XDG_SESSION_TYPE",
                                              "XDG_CURRENT_DESKTOP", "WAYLAND_DISPLAY", "DISPLAY", "GTK_THEME",
                                              "XDG_DATA_DIRS", "DBUS_SESSION_BUS_ADDRESS",
                                              // The logger takes its level from QUENVALE_LOG_LEVEL; SPDLOG_LEVEL is
                                              // shown because it is what spdlog users expect to set.
                                              "SPDLOG_LEVEL",
                                              // The backtrace switch of the panic report.
                                              "QUENVALE_BACKTRACE", "G_MESSAGES_DEBUG"};
  return names;
}

std::vector<std::string> environment_summary_lines() {
  std::vector<std::string> lines;
  for (const char* name : environment_summary_variables()) {
    lines.push_back(fmt::format("desktop diagnostic env {}={}", name, support::optional_env(name)));
  }
  return lines;
}

Status setup_desktop_app(host::Host& host, const SetupContext& context, const SetupFacilities& facilities) {
  log::info(log::target::kStartup, "Quenvale desktop starting profile={} version={} product={} identifier={} pid={}",
            context.profile.as_str(), build::kVersion, context.product_name, context.identifier, ::getpid());

  // All twelve are read before any is written.
  const auto lines = environment_summary_lines();
  // The level is tested once for the whole batch; the lines have been built by now even if none is
  // written.
  if (log::enabled(log::Level::debug, log::target::kDiagnostics)) {
    for (const auto& line : lines) log::debug(log::target::kDiagnostics, "{}", line);
  }

  // Window and tray come before the sync wiring, so a failure in either returns before the channel
  // exists or the sync thread is started.
  QV_CHECK(quick_capture::ensure_quick_capture_window(host), "create hidden quick-capture window");
  QV_CHECK(facilities.create_tray(), "create Quenvale tray menu");

  {
    auto [sender, receiver] = support::make_channel<AutoSyncSignal>();
    subscribe_auto_sync_forwarders(host, sender);
    // Sent before the receiving end is handed over, so the sync thread finds a signal already
    // waiting. The channel must therefore accept one unread signal without blocking.
    static_cast<void>(sender.send(AutoSyncKick{false}));
    facilities.start_auto_sync(std::move(receiver));
    // The setup step's own sending end goes here: the channel then lives
    // exactly as long as the two listeners.
  }

  decide_global_shortcut(context, facilities);
  return {};
}

bool handle_close_request(host::Host& host, const std::string& label, bool tray_host_present) {
  // A label such as "settings" matches neither window and yields false, which lets the caller
  // close it.
  if (label != host::kMainWindow && label != host::kQuickCaptureWindow) {
    log::debug(log::target::kWindow, "close request ignored for unmanaged window label={}", label);
    return false;
  }
  // Applies to the main window alone: "main" with no tray host exits with status 0, while the
  // quick-capture window is still hidden in that case.
  if (label == host::kMainWindow && !tray_host_present) {
    log::info(log::target::kWindow, "close request quits: no tray host could show the window again label={}", label);
    host.exit(0);
    return true;
  }
  log::info(log::target::kWindow, "close request hides window to tray label={}", label);
  auto hidden = host.hide_window(label);
  if (hidden.ok()) {
    log::info(log::target::kWindow, "window hidden to tray label={}", label);
  } else {
    log::error(log::target::kWindow, "Quenvale failed to hide window on close label={} error={}", label,
               hidden.error().full());
    log::to_stderr("Quenvale failed to hide window on close: " + hidden.error().full());
  }
  // True even when hiding failed: the error is logged and the window is kept rather than closed.
  return true;
}

}  // namespace quenvale::desktop_app
