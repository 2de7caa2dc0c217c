/*
 * Carries out the tray menu's choices by passing them to the host or to the stored quick-capture
 * callback.
 */
#include "desktop_shell/tray/actions.hpp"

#include "support/log.hpp"

namespace quenvale::desktop_shell::tray::actions {

namespace log = support::log;

Status AppTrayMenuActions::show_main_window() {
  // Checked first so that a missing window gets its own message.
  if (!host_.window_exists(host::kMainWindow)) return support::make_error("main window is not available");
  log::info(log::target::kTray, "show main window requested");
  // Focus is requested only once showing has succeeded; the first failure is returned unchanged.
  if (auto shown = host_.show_window(host::kMainWindow); !shown) return shown;
  if (auto focused = host_.focus_window(host::kMainWindow); !focused) return focused;
  log::info(log::target::kTray, "main window shown and focused");
  return {};
}

Status AppTrayMenuActions::show_quick_capture() { return show_quick_capture_(); }

void AppTrayMenuActions::quit() { host_.exit(0); }

}  // namespace quenvale::desktop_shell::tray::actions
