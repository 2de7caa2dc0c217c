/*
 * Forwards the command layer's shortcut and capture requests to the desktop_shortcuts and capture
 * functions, supplying the host, shortcut facility and binding state they need. Start-up
 * registration and later configuration both pass the callback built by show_quick_capture, so
 * either path opens the window the same way. Shortcut status leaves here as JSON text.
 */
#include "desktop_app/platform/desktop_services.hpp"

#include "capture/capture.hpp"
#include "capture/display_session.hpp"
#include "quick_capture/quick_capture.hpp"

namespace quenvale::desktop_app {

namespace types = shortcut_diagnostics::types;

SessionDesktopServices::SessionDesktopServices(host::Host& host,
                                               std::unique_ptr<desktop_shortcuts::GlobalShortcutFacility> shortcuts,
                                               std::shared_ptr<types::ShortcutBindingState> binding)
    : host_(host), shortcuts_(std::move(shortcuts)), binding_(std::move(binding)) {}

desktop_shortcuts::ShowQuickCapture SessionDesktopServices::show_quick_capture() const {
  // The callback captures the host's address and not this object, so it may outlive the services
  // but must not run once the host is gone.
  host::Host* host = &host_;
  return [host] { return quick_capture::show_quick_capture_window(*host); };
}

std::string SessionDesktopServices::shortcut_status_json() const {
  return types::to_json_text(desktop_shortcuts::quick_capture_shortcut_status(*binding_));
}

support::Result<std::string> SessionDesktopServices::configure_shortcut() {
  QV_TRY(auto status,
         desktop_shortcuts::configure_quick_capture_shortcut(host_, *shortcuts_, *binding_, show_quick_capture()));
  // Reached only when configuration succeeded; an error has already gone back to the caller.
  return types::to_json_text(status);
}

support::Result<std::vector<std::uint8_t>> SessionDesktopServices::capture_png(core::CaptureMode mode) {
  return capture::capture_png_bytes_blocking(mode);
}

std::optional<std::string> SessionDesktopServices::screen_capture_unavailable() const {
  return capture::screen_capture_unavailable();
}

support::Status SessionDesktopServices::register_quick_capture_shortcut() {
  return desktop_shortcuts::register_global_quick_capture_shortcut(host_, *shortcuts_, show_quick_capture());
}

}  // namespace quenvale::desktop_app
